#pragma once
// Removing a folder with everything in it, however deep it goes.
#include <filesystem>

#include "base/expected.h"

namespace tavrin::engine {

// Removes `folder` and everything inside it. A link is removed as itself, never followed.
// At most a few descriptors are open at any time, whatever the depth: the usual recursive
// removal holds one per level, so a tree of a few thousand levels (what an archive could
// once unpack to) outlasts it under the usual open-file limit and stays behind for good.
// The way back up goes through each folder's "..", checked against the folder that was
// left, so a tree moved away meanwhile is not followed elsewhere. Memory grows with the
// names of the folders not yet removed, never with their paths. A missing `folder` is
// removed already. Fails with the file system's text.
Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tavrin::engine
