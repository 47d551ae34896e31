#pragma once
// Files replaced as one: every new content is written whole beside its file and flushed
// before any file changes; then they are put in place one after the other, and when one
// cannot be, those put in place before it get back what they held. A failure thus leaves
// every file as it was, or says which one could not be given back.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "storage/file_io.h"

namespace tavrin::storage {

// A file that a failure left changed: giving back what it held (or, where nothing was
// there, removing the new file) failed too.
struct ChangedFile {
  std::filesystem::path path;
  bool was_there = false;  // something was at the name before
  std::string error;       // why it could not be given back: the system's text
};

// Why the files are not in place.
struct FileSetFailure {
  std::filesystem::path path;             // the file, or the folder, whose step failed
  std::string error;                      // the system's text
  std::vector<ChangedFile> left_changed;  // empty: every file holds what it held before
};

class FileSetReplacement {
 public:
  FileSetReplacement() = default;
  // Removes whatever new content was not put in place and every old content kept aside.
  ~FileSetReplacement();
  FileSetReplacement(const FileSetReplacement&) = delete;
  FileSetReplacement& operator=(const FileSetReplacement&) = delete;

  // Writes `bytes` beside `target` (`<stem>.<pid>-<n>.next`), flushed and closed; `target`
  // stays as it is. The error is the system's text.
  Result<void> add(const std::filesystem::path& target, std::string_view bytes, FileAccess access);

  // Puts every added file in place, in the order added. First what each name holds is kept
  // aside as `<stem>.<pid>-<n>.old`: a hard link, which needs no new space, or a copy where
  // the file system makes no hard links. A name that cannot be kept so, or that holds a
  // folder, fails it before anything changes. When a file cannot be put in place, or the
  // folder's entries cannot be flushed, the files put in place before get back what they
  // held. Each file's old content is let go when this object goes.
  Expected<void, FileSetFailure> put_in_place();

  // After put_in_place: every file gets back what it held before (a check of the new files
  // failed). The files that could not be given back; none when all were.
  std::vector<ChangedFile> put_back();

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path next;  // the new content while it is not in place
    std::filesystem::path old;   // the old content kept aside; empty: none
    bool was_there = false;
    bool placed = false;
  };
  std::error_code keep_old(Entry& entry);
  void remove_set_aside();
  void sync_folders();

  std::vector<Entry> entries_;
};

}  // namespace tavrin::storage
