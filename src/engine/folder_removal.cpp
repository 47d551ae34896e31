#include "engine/folder_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/folder_moves.h"
#include "engine/folder_removal_seam.h"
#include "platform/os_error.h"
#include "platform/place_mode.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often one folder is listed, the first time included, while something keeps coming
// into it; and how often the walk starts again from the top while folders are moved away
// under it. Not forever.
constexpr int kListings = 16;
constexpr int kStarts = 16;
constexpr std::string_view kKeptMovingReason = "its folders kept being moved while it was removed";
// Down to this depth a folder's place is checked by climbing to the top, which costs a
// system call and little more: deeper than an archive now unpacks to. Below it the
// folders of the walk are watched for moves, every other level (a watched folder reports
// the moves of the folders right inside it too): a watch costs more once, but then each
// check is one read however deep the folder lies.
constexpr std::size_t kClimbedLevels = 40;

#if TAVRIN_TEST_SEAMS
std::atomic<const removal_seam::Watch*> watch_of_every_removal{nullptr};
#endif

const removal_seam::Watch* removal_watch() {
#if TAVRIN_TEST_SEAMS
  return watch_of_every_removal.load();
#else
  return nullptr;
#endif
}

// Who a folder is, on which mount it lies, and what this user may do with it.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::uint64_t> mount;  // none where the kernel does not tell (before Linux 5.8)
  uid_t owner = 0;
  mode_t mode = 0;
};

// The identity of `name` in the folder `fd` (a link as itself), or with `name` empty of
// what `fd` is; nothing (errno set) when it cannot be had.
std::optional<Identity> identify(int fd, const char* name = "") {
  struct statx info {};
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(fd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &info) != 0)
    return std::nullopt;
  Identity identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  if ((info.stx_mask & STATX_MNT_ID) != 0) identity.mount = info.stx_mnt_id;
  identity.owner = info.stx_uid;
  identity.mode = info.stx_mode;
  return identity;
}

// Whether two folders lie on one mount. The device alone does not tell a bind mount of
// the same disk, so the mount ids decide where the kernel gives them.
bool same_mount(const Identity& a, const Identity& b) {
  if (a.mount && b.mount) return *a.mount == *b.mount;
  return a.device == b.device;
}

// One folder on the way down: its name in the folder above, who it is, its watch for moves
// (none where it is climbed to, or without the system's), and the folders inside it that
// are still to be entered.
struct Level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<int> watch;
  // Its moves are reported: it is watched, or the folder above is (which reports the moves
  // of what is in it).
  bool covered = false;
  std::vector<std::string> folders;
  int listings = 0;
  // Something inside it stays (and is said already): listing it again is of no use, and
  // it stays too.
  bool keeps = false;
};

class Removal {
 public:
  explicit Removal(const fs::path& folder) : folder_(folder), watch_(removal_watch()) {}

  Result<void> run();

 private:
  enum class Walk { ended, moved };
  // A folder that was to be entered: opened, no folder (gone, or a file or link in its
  // place now: the next listing of its parent settles it), one that stays, or not entered
  // because a folder of the tree was moved: the walk starts again.
  struct Opened {
    enum Kind { folder, none, stays, moved } kind = none;
    UniqueFd fd;
    Identity identity;
    std::optional<int> watch;
  };
  // Where a folder lies: in the tree; not where the walk found it (gone from its parent,
  // or another in its place); somewhere a folder of the tree was moved to; or unknown
  // (errno set).
  enum class Place { in_tree, gone, moved, unknown };

  Walk walk();
  Walk moved(std::string reason) {
    moved_reason_ = std::move(reason);
    return Walk::moved;
  }
  Opened open_folder(int parent, const std::string& name);
  Opened open_unreadable(int parent, const std::string& name);
  Opened enter(int parent, UniqueFd fd, const std::string& name);
  Opened not_opened(const std::string& name, int error);
  Opened stays(const std::string& name, std::string reason);
  Opened not_entered(Place place, const std::string& name);
  bool list(int fd, Level& level);
  Place lies_in_tree(int fd, std::size_t depth);
  Place climbs_to_top(int fd, std::size_t depth);
  Place entry_lies_in_tree(int parent, const std::string& name, const Identity& identity, int fd, bool reported);
  Place watch_every_level(int current);
  // Whether the system reports the moves of what is found in the last level now: it is
  // watched, and the watches are not blind.
  bool last_level_reports() const { return !levels_.empty() && levels_.back().watch && !moves_.blind(); }
  void push_level(Level level);
  void pop_level();

  fs::path inside_of_level() const;
  fs::path inside_of(const std::string& name) const;
  void leave(const fs::path& inside, std::string reason);
  Result<void> outcome() const;

  const fs::path& folder_;
  const removal_seam::Watch* watch_;
  const uid_t user_ = ::geteuid();
  MoveWatch moves_;
  std::size_t climbed_levels_ = kClimbedLevels;
  // How many levels are not covered: checks climb while there is one.
  std::size_t uncovered_ = 0;
  std::string name_;
  UniqueFd top_parent_;
  // The folder that `folder_` lies in: nothing of the tree lies on another mount.
  Identity top_parent_identity_;
  std::vector<Level> levels_;
  // The first thing that stays: its path inside `folder_` and why.
  std::optional<std::string> left_;
  // Why the last walk had to start again from the top.
  std::string moved_reason_;
};

Result<void> Removal::run() {
  const fs::path parent = folder_.parent_path().empty() ? fs::path(".") : folder_.parent_path();
  name_ = folder_.filename().native();
  if (name_.empty() || name_ == "." || name_ == "..") return fail(platform::os_error_text(EINVAL));
  top_parent_.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent_) {
    if (errno == ENOENT) return {};
    leave({}, platform::last_os_error_text());
    return outcome();
  }
  const auto parent_identity = identify(top_parent_.get());
  if (!parent_identity) {
    leave({}, platform::last_os_error_text());
    return outcome();
  }
  top_parent_identity_ = *parent_identity;
  if (watch_ != nullptr && watch_->climbed_levels) climbed_levels_ = *watch_->climbed_levels;
  for (int start = 0; start < kStarts; ++start) {
    // What stayed before a folder was moved away may go this time.
    left_.reset();
    levels_.clear();
    uncovered_ = 0;
    if (walk() == Walk::ended) return outcome();
  }
  left_.reset();
  leave({}, std::move(moved_reason_));
  return outcome();
}

Removal::Walk Removal::walk() {
  // Each walk checks the place of every folder it enters anew.
  moves_.start(watch_ == nullptr || !watch_->unwatched);
  Opened top = open_folder(top_parent_.get(), name_);
  if (top.kind == Opened::moved) return moved(std::string(kKeptMovingReason));
  if (top.kind == Opened::stays) return Walk::ended;
  if (top.kind == Opened::none) {  // gone, or a file or link in its place
    if (::unlinkat(top_parent_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno == EISDIR) return moved(std::string(kKeptMovingReason));  // a folder again by now
      leave({}, platform::last_os_error_text());
    }
    return Walk::ended;
  }
  UniqueFd current = std::move(top.fd);
  push_level(Level{name_, top.identity.device, top.identity.inode, top.watch});
  if (!list(current.get(), levels_.back())) return moved(std::string(kKeptMovingReason));
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (!level.folders.empty()) {
      std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      Opened down = open_folder(current.get(), next);
      if (down.kind == Opened::moved) return moved(std::string(kKeptMovingReason));
      if (down.kind == Opened::stays) level.keeps = true;
      if (down.kind != Opened::folder) continue;
      current = std::move(down.fd);  // the level above is found again through ".."
      push_level(Level{std::move(next), down.identity.device, down.identity.inode, down.watch});
      if (!list(current.get(), levels_.back())) return moved(std::string(kKeptMovingReason));
      continue;
    }
    // Nothing in `level` is left to enter: remove it from the folder above, found again
    // and checked to be the folder that was left.
    UniqueFd above;
    if (levels_.size() > 1) {
      above.reset(::openat(current.get(), "..", kFolderFlags));
      const auto identity = above ? identify(above.get()) : std::nullopt;
      const Level& up = levels_[levels_.size() - 2];
      if (!identity) return moved(platform::last_os_error_text());
      if (identity->device != up.device || identity->inode != up.inode) return moved(std::string(kKeptMovingReason));
    } else {
      const auto identity = identify(top_parent_.get(), name_.c_str());
      if (!identity) return moved(platform::last_os_error_text());
      if (identity->device != level.device || identity->inode != level.inode)
        return moved(std::string(kKeptMovingReason));
    }
    bool stays = level.keeps;
    if (!stays && above) {  // the folder it goes from must still lie in the tree
      const Place place = lies_in_tree(above.get(), levels_.size() - 2);
      if (place == Place::moved || place == Place::gone) return moved(std::string(kKeptMovingReason));
      if (place == Place::unknown) {
        leave(inside_of_level(), platform::last_os_error_text());
        stays = true;
      }
    }
    if (!stays && ::unlinkat(above ? above.get() : top_parent_.get(), level.name.c_str(), AT_REMOVEDIR) != 0) {
      const int error = errno;
      if ((error == ENOTEMPTY || error == EEXIST) && level.listings < kListings) {
        // Written to meanwhile.
        if (!list(current.get(), level)) return moved(std::string(kKeptMovingReason));
        continue;
      }
      if (error != ENOENT) {
        leave(inside_of_level(), platform::os_error_text(error));
        stays = true;
      }
    }
    if (stays && level.watch) moves_.forget(*level.watch);
    pop_level();
    if (levels_.empty()) break;
    if (stays) levels_.back().keeps = true;
    current = std::move(above);
  }
  return Walk::ended;
}

Removal::Opened Removal::open_folder(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
  if (fd) return enter(parent, std::move(fd), name);
  if (errno == EACCES) return open_unreadable(parent, name);
  return not_opened(name, errno);
}

// The folder `name` in `parent` that this user may not read (mode 000, 100, 300): opened
// as a place only, given the rights through that descriptor where it is the user's own
// (never through its name, which a link could take meanwhile), then opened to be read.
Removal::Opened Removal::open_unreadable(int parent, const std::string& name) {
  const UniqueFd place(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!place) return not_opened(name, errno);
  const auto identity = identify(place.get());
  if (!identity) return stays(name, platform::last_os_error_text());
  if (!same_mount(*identity, top_parent_identity_)) return stays(name, std::string(kMountedHereReason));
  if (identity->owner != user_) return stays(name, platform::os_error_text(EACCES));
  if (const Place place = entry_lies_in_tree(parent, name, *identity, -1, last_level_reports());
      place != Place::in_tree)
    return not_entered(place, name);
  if (!platform::set_mode_of_place(place.get(), (identity->mode & 07777) | S_IRWXU))
    return stays(name, platform::os_error_text(EACCES));
  UniqueFd fd(::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return stays(name, platform::last_os_error_text());
  return enter(parent, std::move(fd), name);
}

// `fd` is the folder `name` in `parent`, open to be read: a level of the walk when it lies
// on the tree's mount and still in the tree, watched from then on, with every right this
// user needs to empty it where it is the user's own.
Removal::Opened Removal::enter(int parent, UniqueFd fd, const std::string& name) {
  // Opened inside a watched folder, which reports its moves from then on.
  const bool reported = last_level_reports();
  const auto identity = identify(fd.get());
  if (!identity) return stays(name, platform::last_os_error_text());
  if (!same_mount(*identity, top_parent_identity_)) return stays(name, std::string(kMountedHereReason));
  if (identity->owner == user_ && (identity->mode & S_IRWXU) != S_IRWXU) {
    if (const Place place = entry_lies_in_tree(parent, name, *identity, fd.get(), reported); place != Place::in_tree)
      return not_entered(place, name);
    if (::fchmod(fd.get(), (identity->mode & 07777) | S_IRWXU) != 0) return stays(name, platform::last_os_error_text());
  }
  // Watched (the top, and a folder deeper than the checks climb, below levels whose moves
  // are all reported too) before its place is checked, so that a move after the check is
  // seen.
  Opened opened;
  if (levels_.size() > climbed_levels_ && uncovered_ > 0 && !moves_.blind()) {
    if (const Place place = watch_every_level(parent); place != Place::in_tree) return not_entered(place, name);
  }
  // A folder right inside a watched one is covered by that watch.
  if (levels_.empty() || (levels_.size() > climbed_levels_ && !levels_.back().watch))
    opened.watch = moves_.watch(fd.get());
  if (const Place place = entry_lies_in_tree(parent, name, *identity, fd.get(), reported); place != Place::in_tree) {
    const int error = errno;
    if (opened.watch) moves_.forget(*opened.watch);
    errno = error;
    return not_entered(place, name);
  }
  opened.kind = Opened::folder;
  opened.fd = std::move(fd);
  opened.identity = *identity;
  return opened;
}

// A folder that was not entered for where it lies now (unknown: errno says why).
Removal::Opened Removal::not_entered(Place place, const std::string& name) {
  if (place == Place::unknown) return stays(name, platform::last_os_error_text());
  Opened opened;
  opened.kind = place == Place::moved ? Opened::moved : Opened::none;
  return opened;
}

// Whether the folder `fd`, levels_[depth], still lies in the tree: no folder from it up to
// the top was moved, and the top is still `name_` in its parent. The system tells at once
// of the moves of the watched folders and of those right inside them; while the moves of
// a level are not reported, the way up is climbed.
Removal::Place Removal::lies_in_tree(int fd, std::size_t depth) {
  const MoveWatch::Seen seen = moves_.seen();
  if (seen == MoveWatch::Seen::a_move) return Place::moved;
  if (seen == MoveWatch::Seen::nothing && uncovered_ == 0) return Place::in_tree;
  return climbs_to_top(fd, depth);
}

// lies_in_tree by the way up alone, but for the top's own move where the top is watched.
Removal::Place Removal::climbs_to_top(int fd, std::size_t depth) {
  const Level& top = levels_.front();
  const auto reached = climbs_to(fd, depth, top.device, top.inode);
  if (!reached) return errno == ENOENT || errno == ESTALE ? Place::moved : Place::unknown;
  if (!*reached) return Place::moved;
  if (top.watch && !moves_.blind()) return Place::in_tree;  // a move of the top is seen
  const auto now = identify(top_parent_.get(), name_.c_str());
  if (!now) return errno == ENOENT ? Place::moved : Place::unknown;
  return now->device == top.device && now->inode == top.inode ? Place::in_tree : Place::moved;
}

// The moves of every level down to `current` (the last one) are reported from now on
// (every other level watched), and the levels found to lie in the tree after that: a later
// check of any of them is one read of what the system reported, however deep. Where the
// system cannot watch them, the checks go on climbing.
Removal::Place Removal::watch_every_level(int current) {
  const std::size_t last = levels_.size() - 1;
  for (std::size_t index = 0; index <= last && !moves_.blind(); ++index) {
    Level& level = levels_[index];
    if (level.watch || (index > 0 && levels_[index - 1].watch)) continue;
    const UniqueFd place = index == last ? UniqueFd() : open_above(current, last - index);
    if (index != last && !place) return errno == ENOENT || errno == ESTALE ? Place::moved : Place::unknown;
    const auto identity = identify(index == last ? current : place.get());
    if (!identity) return Place::unknown;
    if (identity->device != level.device || identity->inode != level.inode) return Place::moved;
    level.watch = moves_.watch(index == last ? current : place.get());
  }
  uncovered_ = 0;
  for (std::size_t index = 0; index <= last; ++index) {
    Level& level = levels_[index];
    level.covered = level.watch || (index > 0 && levels_[index - 1].watch);
    if (!level.covered) ++uncovered_;
  }
  if (moves_.blind()) return Place::in_tree;
  if (moves_.seen() == MoveWatch::Seen::a_move) return Place::moved;
  return climbs_to_top(current, last);
}

void Removal::push_level(Level level) {
  level.covered = level.watch || (!levels_.empty() && levels_.back().watch);
  if (!level.covered) ++uncovered_;
  levels_.push_back(std::move(level));
}

void Removal::pop_level() {
  if (!levels_.back().covered) --uncovered_;
  levels_.pop_back();
}

// Whether the folder `identity`, found as `name` in `parent` (the current level, or the
// top's parent for the top) and open as `fd` (-1: not to be climbed from), still lies
// there in the tree. `reported`: it was found in a watched folder, which reports its moves.
Removal::Place Removal::entry_lies_in_tree(int parent, const std::string& name, const Identity& identity, int fd,
                                          bool reported) {
  const std::size_t depth = levels_.size();  // of the folder found
  if (reported) {
    const Place place = lies_in_tree(parent, depth - 1);
    if (place != Place::in_tree || !moves_.blind()) return place;
  }
  if (fd >= 0 && uncovered_ > 0) {  // climbed anyway: from the folder itself, where it may be searched
    const Place place = lies_in_tree(fd, depth);
    if (place != Place::unknown || errno != EACCES) return place;
  }
  const auto now = identify(parent, name.c_str());
  if (!now) return errno == ENOENT || errno == ENOTDIR ? Place::gone : Place::unknown;
  if (now->device != identity.device || now->inode != identity.inode) return Place::gone;
  if (depth == 0) {  // the top: its parent is out of the tree; only its own move counts
    return moves_.seen() == MoveWatch::Seen::a_move ? Place::moved : Place::in_tree;
  }
  return lies_in_tree(parent, depth - 1);
}

Removal::Opened Removal::not_opened(const std::string& name, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};
  return stays(name, platform::os_error_text(error));
}

Removal::Opened Removal::stays(const std::string& name, std::string reason) {
  leave(inside_of(name), std::move(reason));
  Opened opened;
  opened.kind = Opened::stays;
  return opened;
}

// Lists the open folder `fd`, the last level, anew, from its first entry (read through its
// own descriptor, rewound: no other is opened for it): removes everything in it but its
// folders, whose names go to `level.folders`, each once the folder is found to lie in the
// tree still. What cannot go is said, and `level` keeps it. False when a folder of the
// tree was moved: nothing more is removed.
bool Removal::list(int fd, Level& level) {
  // A descriptor just opened reads from the first entry already.
  if (level.listings++ > 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
    leave(inside_of_level(), platform::last_os_error_text());
    level.keeps = true;
    return true;
  }
  const bool types_unknown = watch_ != nullptr && watch_->types_unknown;
  // Whether the listing goes on after `entry`.
  const auto take = [&](const dirent64& entry) {
    const std::string_view name = entry.d_name;
    if (name == "." || name == "..") return true;
    const unsigned char type = types_unknown ? static_cast<unsigned char>(DT_UNKNOWN) : entry.d_type;
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          leave(inside_of(entry.d_name), platform::last_os_error_text());
          level.keeps = true;
        }
        return true;
      }
      folder = S_ISDIR(info.st_mode);
    }
    if (folder) {
      level.folders.emplace_back(name);
      return true;
    }
    const Place place = lies_in_tree(fd, levels_.size() - 1);
    if (place == Place::moved || place == Place::gone) return false;
    if (place == Place::unknown) {
      leave(inside_of(entry.d_name), platform::last_os_error_text());
      level.keeps = true;
    } else if (::unlinkat(fd, entry.d_name, 0) == 0) {
      if (watch_ != nullptr && watch_->after_deletion) watch_->after_deletion(inside_of(entry.d_name));
    } else if (errno != ENOENT && errno != EISDIR) {
      // EISDIR: a folder took its place meanwhile, which the next listing finds.
      leave(inside_of(entry.d_name), platform::last_os_error_text());
      level.keeps = true;
    }
    return true;
  };
  bool in_tree = true;
  alignas(dirent64) char entries[32768];
  for (ssize_t got; in_tree && (got = ::getdents64(fd, entries, sizeof entries)) != 0;) {
    if (got < 0) {
      // ENOENT: the folder itself was removed meanwhile, as its removal will find.
      if (errno != ENOENT) {
        leave(inside_of_level(), platform::last_os_error_text());
        level.keeps = true;
      }
      break;
    }
    for (ssize_t at = 0; in_tree && at < got;) {
      const auto& entry = *reinterpret_cast<const dirent64*>(entries + at);
      at += entry.d_reclen;
      in_tree = take(entry);
    }
  }
  if (watch_ != nullptr && watch_->after_listing) watch_->after_listing(inside_of_level());
  return in_tree;
}

fs::path Removal::inside_of_level() const {
  fs::path inside;
  for (std::size_t index = 1; index < levels_.size(); ++index) inside /= levels_[index].name;
  return inside;
}

fs::path Removal::inside_of(const std::string& name) const {
  if (levels_.empty()) return {};  // the top itself
  return inside_of_level() / name;
}

void Removal::leave(const fs::path& inside, std::string reason) {
  if (left_) return;
  left_ = inside.empty() ? std::move(reason) : inside.string() + ": " + reason;
}

Result<void> Removal::outcome() const {
  if (!left_) return {};
  return fail(folder_.string() + " is left behind: " + *left_);
}

}  // namespace

#if TAVRIN_TEST_SEAMS
void removal_seam::watch_removals(const removal_seam::Watch* watch) { watch_of_every_removal.store(watch); }
#endif

Result<void> remove_folder_tree(const fs::path& folder) { return Removal(folder).run(); }

}  // namespace tavrin::engine
