#pragma once
// The engine archive that the build pins, in the player's words. Part of the executables
// themselves (unlike the rest of the engine), so that --version and --help can say it.
#include <string>

namespace tavrin::engine {

// The archive's file name (the last segment of its address) and the system its programs
// are built for. Known before anything is downloaded, so that a player can tell whether
// the engine will run on this PC.
struct PinnedEngine {
  std::string archive_name;
  std::string system;
};
PinnedEngine pinned_engine();

}  // namespace tavrin::engine
