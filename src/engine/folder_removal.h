#pragma once
// Removing a folder with everything in it, however deep it goes.
#include <filesystem>
#include <string_view>

#include "base/expected.h"

namespace tavrin::engine {

// The reason given for a folder of the tree on which another file system is mounted.
inline constexpr std::string_view kMountedHereReason = "another file system is mounted there";

// Removes `folder` and everything inside it. A link is removed as itself, never followed.
// At most a few descriptors are open at any time, whatever the depth: the usual recursive
// removal holds one per level, so a tree of a few thousand levels (what an archive could
// once unpack to) outlasts it under the usual open-file limit and stays behind for good.
// The way back up goes through each folder's "..", checked against the folder that was
// left; when a folder was moved away meanwhile, the walk starts again from the top rather
// than follow it elsewhere. Memory grows with the names of the folders not yet removed,
// never with their paths. A missing `folder` is removed already.
//
// The tree is the caller's: a folder of this user's that it cannot list, enter or empty
// (mode 000, 500, 600 ...) is given the rights it needs, through its own descriptor. A
// folder that is written to while it is removed is listed again, each time from its first
// entry, a few times over. It never leaves the file system of `folder`'s parent: a mount
// point inside (a bind mount, of the same disk too, or a tmpfs) is neither entered nor
// emptied. What cannot go (a mount point, another user's locked folder, a folder that
// keeps being written to) stays with the folders above it, and the rest goes all the
// same.
//
// Fails when anything stays, with "<folder> is left behind: <path inside>: <why>" for the
// first thing that stayed (its path inside `folder`, left out when it is `folder` itself;
// why: the file system's text, or kMountedHereReason).
Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tavrin::engine
