#pragma once
// How a folder removal tells that a folder it stands in has been moved: the system's word
// on every move of the folders it watches, or, where it has none, the way up through "..".
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/unique_fd.h"

namespace tavrin::engine {

// The moves of the folders being watched, as the system (inotify) reports them: a move is
// known the moment it is made, whatever the depth of the folder, at the price of one read.
// The watches are per user and limited (a file manager or an editor may hold them all),
// and /proc may be missing: where a folder cannot be watched, the watch goes blind for
// good and says so, and the caller climbs instead (climbs_to).
class MoveWatch {
 public:
  enum class Seen { nothing, a_move, blind };

  // Forgets every folder it watched and what it saw; with `watch` false it stays blind.
  void start(bool watch);
  // The open folder `fd` is watched from now on: the id of its watch, or nothing when
  // the watch is blind or goes blind.
  std::optional<int> watch(int fd);
  // The folder of `watch` is no longer watched.
  void forget(int watch);
  // Whether one of the watched folders was moved or renamed since it was watched, by what
  // the system has reported until now.
  Seen seen();

 private:
  void go_blind();

  platform::UniqueFd notices_;
  bool moved_ = false;
};

// Whether going `levels` folders up from the folder `fd` through ".." reaches the folder
// (`device`, `inode`); nothing (errno set) when the way up cannot be taken. A few calls
// whatever the depth, but the system resolves every "..": the cost grows with `levels`.
std::optional<bool> climbs_to(int fd, std::size_t levels, dev_t device, ino_t inode);

}  // namespace tavrin::engine
