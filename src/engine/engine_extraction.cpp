#include "engine/engine_extraction.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/archive_entry_path.h"
#include "engine/archive_folders.h"
#include "engine/archive_scan.h"
#include "engine/engine_archive.h"
#include "engine/engine_ready.h"
#include "engine/extraction_folder.h"
#include "engine/zip_reader.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "storage/file_io.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;

// What an archive may unpack to, per byte of the archive: deflate seldom shrinks program
// files and libraries below a third, so this leaves the engine's archive ample room.
constexpr std::uint64_t kUnpackedBytesPerArchiveByte = 8;

auto last_failure() { return fail(platform::last_os_error_text()); }

std::string refusal_text(ArchiveRefusal refusal) {
  switch (refusal) {
    case ArchiveRefusal::not_a_zip:
      return zip_error_text(ZIP_ER_NOZIP);
    case ArchiveRefusal::not_one_reading:
      // The names cannot be judged when the reader may read other ones.
      return std::string(kInvalidArchivePathMessage);
    case ArchiveRefusal::inconsistent:
      return zip_error_text(ZIP_ER_INCONS);
    case ArchiveRefusal::too_many_entries:
      return std::string(kTooManyEntriesMessage);
  }
  return zip_error_text(ZIP_ER_INCONS);
}

// The most that the entries of an archive of `archive_size` bytes may unpack to together:
// a few times its size, and never less than the largest download, so that a small
// archive of files that compress well is not refused.
std::uint64_t unpacked_budget(std::size_t archive_size) {
  return std::max<std::uint64_t>(kUnpackedBytesPerArchiveByte * archive_size, kMaxArchiveBytes);
}

bool within_budget(const std::vector<StoredEntry>& entries, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (const StoredEntry& entry : entries) {
    if (entry.size > budget - total) return false;
    total += entry.size;
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The staging folder, which becomes the engine folder, and the mode that every folder
// inside it gets: its own.
struct Staging {
  fs::path path;
  mode_t folder_mode = 0;
  // The folders that the entries make, each once by its parent and name (a set of their
  // whole paths grew with the square of their depth), and which are made so far.
  ArchiveFolders folders;
};

// Makes the folder `relative` inside the staging folder with any missing folders above it,
// each given the staging folder's mode whatever the umask (which would leave 0777 under
// umask 000). An existing folder is no error; anything else in the way is "not a folder".
// Every folder of `relative` was taken into `staging.folders` before (entry_places).
Result<void> make_folders(Staging& staging, const fs::path& relative) {
  fs::path made;
  ArchiveFolders::Id folder = ArchiveFolders::kTop;
  for (const fs::path& component : relative) {
    made /= component;
    const auto known = staging.folders.find(folder, component.native());
    if (!known) return fail(platform::os_error_text(ENOENT));
    folder = *known;
    if (staging.folders.made(folder)) continue;
    const fs::path path = staging.path / made;
    if (::mkdir(path.c_str(), staging.folder_mode) == 0) {
      if (::chmod(path.c_str(), staging.folder_mode) != 0) return last_failure();
    } else {
      if (errno != EEXIST) return last_failure();
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) return last_failure();
      if (!S_ISDIR(info.st_mode)) return fail(platform::os_error_text(ENOTDIR));
    }
    staging.folders.mark_made(folder);
  }
  return {};
}

// Creates the file and gives its descriptor. Nothing in the staging folder is a link,
// and a link in the last place is not followed all the same. `replace`: an existing file
// is emptied; otherwise it is an error, so that no entry ever takes the place of another
// (also where the folder sees names as equal that the place check keeps apart).
Result<platform::UniqueFd> create_file(const fs::path& path, bool replace) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
  platform::UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return last_failure();
  return fd;
}

// Closed without a flush of its own: the whole staging folder is flushed once, before
// it becomes the engine (sync_staging).
Result<void> finish_file(platform::UniqueFd fd) {
  if (::close(fd.release()) != 0) return last_failure();
  return {};
}

using EntrySink = std::function<Result<void>(const char* data, std::size_t size)>;

// Reads the entry to its end, handing its bytes to `sink` as they come, and no more than
// the bytes it says it unpacks to: the reader would go on inflating whatever the
// compressed bytes make. It must also end at exactly that size and match its CRC-32: the
// reader hands back nothing and checks nothing for an entry of no stored bytes, and takes
// a deflate stream that ends early for the whole entry, so a short entry would pass for a
// complete one.
Result<void> read_entry(zip_file_t* entry, const StoredEntry& stored, const EntrySink& sink) {
  std::array<char, 64 * 1024> buffer;
  std::uint64_t left = stored.size;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return fail(zip_file_strerror(entry));
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > left) return fail(zip_error_text(ZIP_ER_INCONS));
    left -= static_cast<std::uint64_t>(got);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
    if (auto taken = sink(buffer.data(), static_cast<std::size_t>(got)); !taken) return taken;
  }
  if (left != 0 || crc != stored.crc) return fail(zip_error_text(ZIP_ER_INCONS));
  return {};
}

// Streams the entry's bytes into a new file at `relative` inside the staging folder.
Result<void> extract_file(zip_file_t* entry, const StoredEntry& stored, Staging& staging, const fs::path& relative) {
  if (auto folders = make_folders(staging, relative.parent_path()); !folders) return folders;
  auto fd = create_file(staging.path / relative, false);
  if (!fd) return fail(std::move(fd).error());
  auto read = read_entry(entry, stored, [&](const char* data, std::size_t size) -> Result<void> {
    if (!write_all(fd->get(), data, size)) return last_failure();
    return {};
  });
  if (!read) return read;
  return finish_file(std::move(*fd));
}

// A folder entry holds no bytes; any it declares are read and checked all the same.
Result<void> extract_folder(zip_file_t* entry, const StoredEntry& stored, Staging& staging, const fs::path& relative) {
  if (auto folders = make_folders(staging, relative); !folders) return folders;
  return read_entry(entry, stored, [](const char*, std::size_t) { return Result<void>(); });
}

// Only stored and deflated entries are read: the reader would inflate further methods
// (bzip2, xz and others, as it was built), which the engine's archive never uses.
bool supported_method(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_COMP_METHOD) == 0) return false;
  return stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE;
}

// Whether the reader's entries are those of the central directory found in the archive's
// own bytes, name for name (each NUL shown as the reader shows it).
bool reader_sees_the_stored_names(zip_t* archive, const std::vector<StoredEntry>& stored) {
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(stored.size())) return false;
  for (std::size_t index = 0; index < stored.size(); ++index) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || name != as_reader_shows(stored[index].name)) return false;
  }
  return true;
}

struct EntryPlace {
  // Kept as text: a path of many components holds each one as a path of its own, dozens
  // of bytes for a name of two.
  std::string relative;
  bool folder = false;
};

// Where each entry goes, in the archive's order, with the folders they make taken into
// `folders`. A refused name, and two entries that would land in one place (where the last
// one's content would quietly win), refuse the archive with the path message; folders
// deeper or more than the folder limits allow, with the message for an archive that
// unpacks to too much. Both before anything is written.
Result<std::vector<EntryPlace>> entry_places(zip_t* archive, const std::vector<StoredEntry>& stored,
                                             ArchiveFolders& folders) {
  std::vector<EntryPlace> places;
  places.reserve(stored.size());
  std::unordered_set<std::string> taken;
  for (std::size_t index = 0; index < stored.size(); ++index) {
    const char* raw_name = zip_get_name(archive, index, 0);
    if (raw_name == nullptr) return fail(zip_strerror(archive));
    const std::string_view name(raw_name);
    if (stored[index].name.find('\0') != std::string::npos) return fail(std::string(kInvalidArchivePathMessage));
    auto relative = archive_entry_path(name);
    if (!relative || !taken.insert(same_place_key(*relative)).second)
      return fail(std::string(kInvalidArchivePathMessage));
    const bool folder = is_folder_entry(name);
    if (!folders.add(folder ? *relative : relative->parent_path())) return fail(std::string(kDownloadTooLargeMessage));
    places.push_back({relative->native(), folder});
  }
  return places;
}

Result<void> extract_entries(std::string_view bytes, Staging& staging) {
  // Our own reading first: the reader sees only an archive that reads one way, whose
  // entries lie apart and whose sizes stay within the budget.
  const auto stored = scan_archive(bytes);
  if (!stored) return fail(refusal_text(stored.error()));
  if (!within_budget(*stored, unpacked_budget(bytes.size()))) return fail(std::string(kDownloadTooLargeMessage));

  auto zip = open_zip(bytes);
  if (!zip) return fail(std::move(zip).error());
  zip_t* archive = zip->get();
  // The names are judged by their stored bytes, which only count when the reader reads
  // the same directory.
  if (!reader_sees_the_stored_names(archive, *stored)) return fail(std::string(kInvalidArchivePathMessage));
  auto places = entry_places(archive, *stored, staging.folders);
  if (!places) return fail(std::move(places).error());

  for (std::size_t index = 0; index < stored->size(); ++index) {
    ZipFile entry(zip_fopen_index(archive, index, 0));
    if (!entry) return fail(zip_strerror(archive));
    if (!supported_method(archive, index)) return fail(zip_error_text(ZIP_ER_COMPNOTSUPP));
    const EntryPlace& place = (*places)[index];
    const fs::path relative(place.relative);
    auto extracted = place.folder ? extract_folder(entry.get(), (*stored)[index], staging, relative)
                                  : extract_file(entry.get(), (*stored)[index], staging, relative);
    if (!extracted) return extracted;
  }
  return {};
}

Result<void> write_marker(const fs::path& path, const std::string& digest) {
  auto fd = create_file(path, true);
  if (!fd) return fail(std::move(fd).error());
  if (!write_all(fd->get(), digest.data(), digest.size())) return last_failure();
  return finish_file(std::move(*fd));
}

// The engine program runs on this system only when it may be executed: its owner gets
// the execute bit (no other file's attributes are touched).
Result<void> make_engine_program_executable(const fs::path& staging) {
  const fs::path program = staging / "Moonlight.exe";
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};  // the ready check reports it
  if (::chmod(program.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) return last_failure();
  return {};
}

Result<void> sync_dir(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_failure();
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_failure();
  return {};
}

// Everything written into the staging folder (files, folders, their names) reaches the
// disk in one flush of its file system before the folder becomes the engine: an engine
// that counts as installed is never changed again, so after a crash there is either no
// engine or a whole one. One flush, not one per file: a flush per file held the setup
// lock for a minute over an archive of many small files. `staging` was opened before
// anything was written, so a failed write-back since then is reported here.
Result<void> sync_staging(const platform::UniqueFd& staging) {
  if (::syncfs(staging.get()) != 0) return last_failure();
  return {};
}

// The staging folder, made with the mode every folder of the engine gets, and opened to
// flush it later.
Result<std::pair<Staging, platform::UniqueFd>> make_staging(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return last_failure();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return last_failure();
  return std::pair{Staging{path, static_cast<mode_t>(info.st_mode & 07777), ArchiveFolders()}, std::move(fd)};
}

// A failed installation's `message` followed by what it leaves behind: after a full stop
// as a sentence of its own, otherwise after a semicolon.
std::string with_leftover(std::string message, const std::string& leftover) {
  message += message.ends_with('.') ? " " : "; ";
  return message + leftover;
}

// Unpacks into `temporary` and makes its staging folder the engine.
Result<void> install_through(const ExtractionFolder& temporary, const fs::path& engine_dir, const std::string& bytes,
                             const std::string& digest) {
  auto made = make_staging(temporary.path() / "contents");
  if (!made) return fail(std::move(made).error());
  auto& [staging, staging_fd] = *made;

  if (auto extracted = extract_entries(bytes, staging); !extracted) return extracted;

  if (auto marked = write_marker(staging.path / ".verified-archive", digest); !marked) return marked;
  if (auto executable = make_engine_program_executable(staging.path); !executable) return executable;
  if (!check_engine_ready(staging.path)) return fail(std::string(kMissingEngineFilesMessage));
  if (auto synced = sync_staging(staging_fd); !synced) return synced;

  // Never over an existing folder, even an empty one: what is in the way stays there.
  if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, engine_dir.c_str(), RENAME_NOREPLACE) != 0)
    return last_failure();
  (void)sync_dir(engine_dir.parent_path());  // the engine is in place; a failed flush of its name changes nothing now
  return {};
}

}  // namespace

Result<void> extract_engine_archive(fs::path engine_dir, std::string archive, std::string digest) {
  // The archive's bytes go when this returns, whatever the outcome.
  const std::string bytes = std::move(archive);
  const fs::path parent = engine_dir.parent_path();
  if (parent.empty()) return fail(std::string(kEngineDirUnavailableMessage));
  // The data folders above the engine are the user's alone: another user who could write
  // there could swap the engine folder for one of their own.
  if (auto made = storage::create_directory_tree(parent); !made) return made;

  remove_abandoned_extraction_folders(parent);
  auto temporary = ExtractionFolder::create(parent);
  if (!temporary) return fail(std::move(temporary).error());
  auto installed = install_through(*temporary, engine_dir, bytes, digest);
  // Once installed, the temporary folder holds nothing: its end removes it, and what
  // stays of it all the same is the next installation's sweep's.
  if (installed) return installed;
  // A failure leaves nothing behind, or says what it leaves after its own message.
  if (auto removed = temporary->remove(); !removed) return fail(with_leftover(installed.error(), removed.error()));
  return installed;
}

}  // namespace tavrin::engine
