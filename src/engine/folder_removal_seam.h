#pragma once
// What test builds (CMake option TAVRIN_TEST_SEAMS) may watch and change in every folder
// removal of the process (remove_folder_tree): a race with the walk then runs at the step
// a test chooses instead of by timing. A release build has no way to set one.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

namespace tavrin::engine::removal_seam {

struct Watch {
  // Called each time a listing of a folder of the tree has ended, with the folder's path
  // inside the removed folder ("" for the removed folder itself).
  std::function<void(const std::filesystem::path& inside)> after_listing;
  // Called each time a listing has deleted a file or a link, with its path inside the
  // removed folder.
  std::function<void(const std::filesystem::path& inside)> after_deletion;
  // Every entry's type reported as unknown (DT_UNKNOWN), as XFS without ftype and some
  // FUSE and network file systems report it.
  bool types_unknown = false;
  // No folder watched for moves, as where the system's watches run out: every check of a
  // folder's place climbs to the top.
  bool unwatched = false;
  // How deep the checks of a folder's place climb before the folders are watched instead
  // (0: watched from the top down); nothing: the removal's own depth.
  std::optional<std::size_t> climbed_levels;
};

#if TAVRIN_TEST_SEAMS
// Every removal from now on runs under `watch` (nullptr: none), which lives until it is
// taken back.
void watch_removals(const Watch* watch);
#endif

}  // namespace tavrin::engine::removal_seam
