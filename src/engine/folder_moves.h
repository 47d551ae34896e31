#pragma once
// How a folder removal tells that a folder it stands in has been moved: the system's word
// on the moves of the folders it watches, or the way up through "..".
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "platform/unique_fd.h"

namespace tavrin::engine {

// The moves of the folders being watched and of the folders right inside them, as the
// system (inotify) reports them: a move is known the moment it is made, whatever the depth
// of the folder, at the price of one read. A watch costs a few microseconds over its
// folder's life, more than a short climb. The watches are per user and limited (a file
// manager or an editor may hold them all), and /proc may be missing: where a folder cannot
// be watched, the watch goes blind for good and says so, and the caller climbs instead
// (climbs_to).
class MoveWatch {
 public:
  enum class Seen { nothing, a_move, blind };

  // Forgets every folder it watched and what it saw; with `watch` false it stays blind.
  void start(bool watch);
  // The folder `fd` (open, or a place only) is watched from now on: the id of its watch, or
  // nothing when the watch is blind or goes blind.
  std::optional<int> watch(int fd);
  bool blind() const { return !notices_; }
  // The folder of `watch` is no longer watched.
  void forget(int watch);
  // Whether one of the watched folders, or a folder right inside one, was moved or renamed
  // since the folder was watched, by what the system has reported until now.
  Seen seen();

 private:
  void go_blind();

  platform::UniqueFd notices_;
  bool moved_ = false;
};

// The folder `levels` folders up from the folder `fd` through "..", opened as a place only
// (O_PATH); an invalid descriptor (errno set) when the way up cannot be taken.
platform::UniqueFd open_above(int fd, std::size_t levels);

// Whether going `levels` folders up from the folder `fd` through ".." reaches the folder
// (`device`, `inode`); nothing (errno set) when the way up cannot be taken. A few calls
// whatever the depth, but the system resolves every "..": the cost grows with `levels`.
std::optional<bool> climbs_to(int fd, std::size_t levels, dev_t device, ino_t inode);

}  // namespace tavrin::engine
