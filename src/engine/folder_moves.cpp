#include "engine/folder_moves.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavrin::engine {

void MoveWatch::start(bool watch) {
  moved_ = false;
  notices_.reset(watch ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1);
}

std::optional<int> MoveWatch::watch(int fd) {
  if (!notices_) return std::nullopt;
  // The descriptor's own entry in /proc leads to the very folder, whatever its path.
  char own_entry[32];
  std::snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", fd);
  const int id = ::inotify_add_watch(notices_.get(), own_entry, IN_MOVE_SELF | IN_MOVED_FROM | IN_ONLYDIR);
  if (id < 0) {
    go_blind();
    return std::nullopt;
  }
  return id;
}

void MoveWatch::forget(int watch) {
  if (notices_) (void)::inotify_rm_watch(notices_.get(), watch);
}

MoveWatch::Seen MoveWatch::seen() {
  if (!notices_) return Seen::blind;
  // Only moves of the watched folders and the ends of watches (their folders removed)
  // come; whatever was queued when a read began is read when it returns less than fills
  // the buffer.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(notices_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      go_blind();
      return Seen::blind;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {  // some were lost: nothing can be told any more
        go_blind();
        return Seen::blind;
      }
      if ((event.mask & (IN_MOVE_SELF | IN_MOVED_FROM)) != 0) moved_ = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
  }
  return moved_ ? Seen::a_move : Seen::nothing;
}

void MoveWatch::go_blind() { notices_.reset(); }

namespace {

// As many ".." as one path holds, well within PATH_MAX.
constexpr std::size_t kUpsPerCall = 1000;

// The path "..", "../..", ... of up to kUpsPerCall levels ("" for none).
struct WayUp {
  explicit WayUp(std::size_t levels) {
    std::size_t at = 0;
    for (std::size_t up = 0; up < levels; ++up) {
      if (up > 0) text[at++] = '/';
      text[at++] = '.';
      text[at++] = '.';
    }
    text[at] = '\0';
  }
  char text[kUpsPerCall * 3];
};

// Opens the folder all but the last kUpsPerCall levels up from `fd` into `above` (left
// alone when there are no more); the levels that are left to climb from `*from`.
std::optional<std::size_t> climb_most(int fd, std::size_t levels, platform::UniqueFd& above, int* from) {
  *from = fd;
  while (levels > kUpsPerCall) {
    above = platform::UniqueFd(::openat(*from, WayUp(kUpsPerCall).text, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above) return std::nullopt;
    *from = above.get();
    levels -= kUpsPerCall;
  }
  return levels;
}

}  // namespace

platform::UniqueFd open_above(int fd, std::size_t levels) {
  platform::UniqueFd above;
  int from = -1;
  const auto left = climb_most(fd, levels, above, &from);
  if (!left) return {};
  return platform::UniqueFd(::openat(from, *left == 0 ? "." : WayUp(*left).text, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::optional<bool> climbs_to(int fd, std::size_t levels, dev_t device, ino_t inode) {
  platform::UniqueFd above;
  int from = -1;
  const auto left = climb_most(fd, levels, above, &from);
  if (!left) return std::nullopt;
  struct statx reached {};
  const WayUp way(*left);
  if (::statx(from, way.text, *left == 0 ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW, STATX_INO, &reached) != 0)
    return std::nullopt;
  return makedev(reached.stx_dev_major, reached.stx_dev_minor) == device && reached.stx_ino == inode;
}

}  // namespace tavrin::engine
