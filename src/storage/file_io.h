#pragma once
// The file primitives of the local store: whole-file reads, bounded reads and the durable
// replacement of a file through a `.next` sibling.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace tavrin::storage {

// The text shown to the user for a failed file operation: the system's description with its number.
std::string file_error_text(const std::error_code& error);

// Reads a whole file. The error code lets callers tell a missing file from other failures.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Reads from an open descriptor until its end or until `limit` bytes are held, whichever comes
// first: a file that grows while it is read can never make the result longer than `limit`.
Expected<std::string, std::error_code> read_at_most(int fd, std::size_t limit);

// Why read_regular_file gave no content.
struct FileReadRefusal {
  enum class Kind {
    system,       // the system refused to open or read it: see `error`
    not_regular,  // the name leads to a directory, a FIFO, a device or a socket
    too_large,    // the file holds more than the limit
  };
  Kind kind = Kind::system;
  std::error_code error;   // Kind::system only
  bool directory = false;  // Kind::not_regular: the name leads to a directory
};

// Reads a whole regular file of at most `limit` bytes. Opening never waits (a FIFO under the
// name has no writer to wait for), anything but a regular file is refused before a byte is
// read, and no more than `limit` + 1 bytes are ever held, even from a file that keeps growing.
Expected<std::string, FileReadRefusal> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The text for a refusal of read_regular_file: the system's text (a directory included, as
// reading one has always said); `unusable` for a FIFO, a device, a socket or a file longer than
// the limit.
std::string refusal_text(const FileReadRefusal& refusal, std::string_view unusable);

// Reads one file of the local store for a load: nothing when the file is missing; the system's
// text when it cannot be read (a directory included, as reading one has always said); `unusable`
// when it is a FIFO, a device, a socket or longer than `limit`. Otherwise as read_regular_file.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path, std::size_t limit,
                                                   std::string_view unusable);

// Writes all of `bytes` to an open descriptor; the errno of a failure.
std::error_code write_all(int fd, std::string_view bytes);

enum class FileAccess {
  shared,      // the user's default permissions (umask applies)
  owner_only,  // readable and writable by the owner alone
};

// A name beside `target` that no other call of this process gives: `<stem>.<pid>-<n><suffix>`,
// with the suffix ".next" for a new content and ".old" for an old one kept aside. Whoever
// makes the file makes it exclusively (O_EXCL, link()), which settles races with other
// processes and with leftovers of an interrupted run.
inline constexpr std::string_view kNewSiblingSuffix = ".next";
inline constexpr std::string_view kOldSiblingSuffix = ".old";
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view suffix);

// The mode a new file is made with: `bits` less what the umask takes, or exactly `bits`.
struct NewFileMode {
  mode_t bits = 0666;
  bool whatever_the_umask = false;
};

// Writes `bytes` to a new sibling of `target` (sibling_path with `suffix`, made with
// `mode`), flushed to disk and closed: its path. A failure removes it.
Expected<std::filesystem::path, std::error_code> write_sibling(const std::filesystem::path& target,
                                                               std::string_view suffix, std::string_view bytes,
                                                               NewFileMode mode);

// The mode a new file of `access` is made with: shared, 0666 less the umask; owner_only,
// exactly 0600, since a umask that takes the owner's own bits would leave a file that its
// owner cannot read back.
NewFileMode creation_mode(FileAccess access);

// Flushes the entries of `dir` to disk; a file system that cannot flush a folder is no failure.
std::error_code sync_directory(const std::filesystem::path& dir);

// Replaces `target` with `bytes` so that a crash leaves either the old or the whole new content.
// The bytes go to a new sibling named `<stem>.<unique>.next` (the stem of `target`), which is
// flushed to disk, renamed over `target`, and then the directory entry is flushed too. Every call
// writes its own sibling, so saves running at once never write into the same file; a failed call
// removes its sibling. The directory must exist.
Result<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                  FileAccess access);

// Removes the `<stem>.<pid>-<n>.next` and `.old` siblings of `target` that were written by a
// process that no longer exists: what saves cut off by a crash or a kill left behind. A sibling whose process
// exists is kept, whoever that process is now (this one included): its save may be under way.
// Names of any other shape are not touched. Best effort: nothing here fails a save. Callers run
// it before a save of `target`; no lock is needed, since no save of a running process is touched.
void remove_stale_siblings(const std::filesystem::path& target);

// Creates the directory and its missing parents, each made 0700 whatever the umask (the
// program's data is the user's alone); existing directories, `dir` among them, are left as
// they are and are no error. Something other than a directory in the way is "not a
// directory". Each new folder is made inside the one before through its descriptor, and
// its mode is set through its own, opened without following a link: a link that takes
// its place meanwhile (in a parent that others may write) is "not a directory" too, and
// what it names is left as it is.
Result<void> create_directory_tree(const std::filesystem::path& dir);

}  // namespace tavrin::storage
