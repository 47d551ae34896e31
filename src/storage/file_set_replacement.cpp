/*
 * Replaces several files as a set. add writes each new content to a .next sibling. put_in_place
 * sets each old content aside as a .old sibling, renames every new file over its target and
 * flushes the folders. On a failure, put_back restores the placed entries in reverse order.
 * remove_set_aside deletes any siblings that remain, and the destructor runs it.
 */
#include "storage/file_set_replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// After a successful put_in_place the .old siblings are still recorded; they are unlinked here.
FileSetReplacement::~FileSetReplacement() { remove_set_aside(); }

Result<void> FileSetReplacement::add(const fs::path& target, std::string_view bytes, FileAccess access) {
  // Only the sibling is written; no target changes until put_in_place.
  auto next = write_sibling(target, kNewSiblingSuffix, bytes, creation_mode(access));
  if (!next) return fail(file_error_text(next.error()));
  entries_.push_back({target, std::move(*next)});
  return {};
}

// A hard link keeps the old content without copying; up to 64 names are tried while one is taken.
// A missing target leaves old empty and was_there false, so putting back means unlinking the new
// file.
std::error_code FileSetReplacement::keep_old(Entry& entry) {
  std::error_code link_error;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path old = sibling_path(entry.target, kOldSiblingSuffix);
    if (::link(entry.target.c_str(), old.c_str()) == 0) {
      entry.old = std::move(old);
      entry.was_there = true;
      return {};
    }
    link_error = last_error();
    if (errno == ENOENT) return {};  // nothing there: putting back is removing the new file
    if (errno != EEXIST) break;
  }
  struct stat info {};
  if (::lstat(entry.target.c_str(), &info) != 0) return last_error();
  // A file never replaces a folder: the rename would refuse it, so nothing is begun.
  if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  // Links, devices and other non-regular files report the link error.
  if (!S_ISREG(info.st_mode)) return link_error;
  // A file system without hard links (FAT, some network shares): a copy, flushed.
  auto bytes = read_regular_file(entry.target, std::numeric_limits<std::size_t>::max());
  if (!bytes) {
    const FileReadRefusal& refusal = bytes.error();
    return refusal.kind == FileReadRefusal::Kind::system ? refusal.error : link_error;
  }
  // The copy gets the old file's permission bits exactly, whatever the umask.
  auto copy = write_sibling(entry.target, kOldSiblingSuffix, *bytes, NewFileMode{info.st_mode & 07777, true});
  if (!copy) return copy.error();
  entry.old = std::move(*copy);
  entry.was_there = true;
  return {};
}

Expected<void, FileSetFailure> FileSetReplacement::put_in_place() {
  // Every old content is set aside before any rename, so a failure in this loop leaves all targets
  // untouched.
  for (Entry& entry : entries_) {
    if (auto error = keep_old(entry)) {
      FileSetFailure failure{entry.target, file_error_text(error), {}};
      remove_set_aside();
      return Unexpected(std::move(failure));
    }
  }
  for (Entry& entry : entries_) {
    if (::rename(entry.next.c_str(), entry.target.c_str()) != 0) {
      FileSetFailure failure{entry.target, file_error_text(last_error()), {}};
      failure.left_changed = put_back();
      return Unexpected(std::move(failure));
    }
    // The sibling no longer exists under that name, so remove_set_aside must not unlink it.
    entry.next.clear();
    entry.placed = true;
  }
  // The new contents count once the folders' entries are on disk as well.
  for (const Entry& entry : entries_) {
    if (auto error = sync_directory(entry.target.parent_path())) {
      FileSetFailure failure{entry.target.parent_path(), file_error_text(error), {}};
      failure.left_changed = put_back();
      return Unexpected(std::move(failure));
    }
  }
  return {};
}

std::vector<ChangedFile> FileSetReplacement::put_back() {
  std::vector<ChangedFile> changed;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (!entry->placed) continue;
    // No old copy means the target did not exist before, so giving back is removing it.
    const bool given_back = entry->old.empty() ? ::unlink(entry->target.c_str()) == 0
                                               : ::rename(entry->old.c_str(), entry->target.c_str()) == 0;
    if (given_back) {
      entry->old.clear();
    } else {
      changed.push_back({entry->target, entry->was_there, file_error_text(last_error())});
    }
    entry->placed = false;
  }
  // An old content that could not be given back goes too: nothing is left beside the files.
  remove_set_aside();
  sync_folders();
  return changed;
}

void FileSetReplacement::remove_set_aside() {
  for (Entry& entry : entries_) {
    for (fs::path* path : {&entry.next, &entry.old}) {
      if (!path->empty()) ::unlink(path->c_str());
      path->clear();
    }
  }
}

void FileSetReplacement::sync_folders() {
  // Best effort: a folder that cannot be flushed is ignored.
  for (const Entry& entry : entries_) (void)sync_directory(entry.target.parent_path());
}

}  // namespace tavrin::storage
