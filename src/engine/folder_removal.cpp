#include "engine/folder_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

auto failure(int error) { return fail(platform::os_error_text(error)); }

// One folder on the way down: its name in the folder above, who it is, and the folders
// inside it that are still to be removed.
struct Level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> folders;
};

bool same_folder(const struct stat& info, const Level& level) {
  return info.st_dev == level.device && info.st_ino == level.inode;
}

// Removes everything in the open folder `fd` but its folders, whose names go to
// `level.folders`. Through a listing of its own, closed before this returns, so that only
// the folder's descriptor stays open.
Result<void> empty_but_folders(int fd, Level& level) {
  const int listing_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return failure(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return failure(error);
  }
  Result<void> outcome;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        outcome = failure(errno);
        break;
      }
      folder = S_ISDIR(info.st_mode);
    }
    if (folder) {
      level.folders.emplace_back(name);
    } else if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      outcome = failure(errno);
      break;
    }
    errno = 0;
  }
  if (outcome && errno != 0) outcome = failure(errno);
  ::closedir(listing);
  return outcome;
}

// Opens the folder `name` in `parent` as the next level down; nothing (and no error) when
// it is gone or is no folder now, which `parent`'s next listing settles.
Result<std::pair<UniqueFd, Level>> open_level(int parent, std::string name) {
  UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::pair{UniqueFd(), Level{}};
    return failure(errno);
  }
  Level level{std::move(name), info.st_dev, info.st_ino, {}};
  if (auto emptied = empty_but_folders(fd.get(), level); !emptied) return fail(std::move(emptied).error());
  return std::pair{std::move(fd), std::move(level)};
}

}  // namespace

Result<void> remove_folder_tree(const fs::path& folder) {
  const fs::path parent_path = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  const std::string name = folder.filename().native();
  if (name.empty() || name == "." || name == "..") return failure(EINVAL);
  const UniqueFd top_parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent) return failure(errno);

  auto top = open_level(top_parent.get(), name);
  if (!top) return fail(std::move(top).error());
  if (!top->first) {  // gone, or a file or link in its place
    if (::unlinkat(top_parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) return failure(errno);
    return {};
  }
  UniqueFd current = std::move(top->first);
  std::vector<Level> levels;
  levels.push_back(std::move(top->second));
  // A folder that still holds something after its listing (written to meanwhile) is
  // listed again, but not forever.
  int relistings = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      auto down = open_level(current.get(), std::move(next));
      if (!down) return fail(std::move(down).error());
      if (!down->first) continue;
      current = std::move(down->first);  // the level above is found again through ".."
      levels.push_back(std::move(down->second));
      continue;
    }
    // `level` is empty: remove it from the folder above.
    UniqueFd above;
    if (levels.size() == 1) {
      above.reset(::fcntl(top_parent.get(), F_DUPFD_CLOEXEC, 0));
      if (!above) return failure(errno);
    } else {
      above.reset(::openat(current.get(), "..", kFolderFlags));
      struct stat info {};
      if (!above || ::fstat(above.get(), &info) != 0) return failure(errno);
      if (!same_folder(info, levels[levels.size() - 2])) return failure(ESTALE);  // moved away meanwhile
    }
    if (::unlinkat(above.get(), level.name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOTEMPTY && errno != EEXIST) return failure(errno);
      if (++relistings > 16) return failure(ENOTEMPTY);
      if (auto emptied = empty_but_folders(current.get(), level); !emptied) return emptied;
      continue;
    }
    levels.pop_back();
    current = std::move(above);
  }
  return {};
}

}  // namespace tavrin::engine
