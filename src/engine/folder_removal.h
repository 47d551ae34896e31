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
// A folder moved out of the tree while the walk is inside it (or the tree moved away from
// `folder`) keeps everything that is in it then: before each deletion (a file, a link, an
// emptied folder), and before a folder is entered or given rights, the folder in question
// is checked to lie in the tree still, every folder from it up to the top where the walk
// found it and the top still `folder`; where it does not, the walk starts again from the
// top, so that what remains in the tree still goes. Down to 40 levels (deeper than an
// archive unpacks to), a check climbs from the folder to the top through "..", in a system
// call or two; below, the system reports each move of the folders the walk stands in as it
// is made (inotify), and a check reads what it reported, however deep the folder. Where it
// cannot watch them (its watches are limited per user, and /proc may be missing), the
// checks climb at every depth, at a cost that grows with the depth. A move in the very
// instant between a check and the step it clears still lets that one step happen inside
// the moved folder: the one entry being deleted then goes (a file, a link, or a folder
// that was empty already); a folder of this user's about to be given the owner's rights
// gets them; a folder about to be entered is entered and its names are read, nothing in
// it deleted. Nothing else in the moved folder is deleted or changed, no other folder in
// it is listed from then on, and the listing under way deletes nothing more. Only moves
// made on this machine are seen (not a move made from another machine on a network file
// system).
//
// The tree is the caller's: a folder of this user's that it cannot list, enter or empty
// (mode 000, 500, 600 ...) is given the rights it needs, through its own descriptor;
// another user's folder keeps its mode and owner, even where this user could change them
// (root). A folder that is written to while it is removed is listed again, each time from
// its first entry, a few times over. It never leaves the file system of `folder`'s parent:
// a mount point inside (a bind mount, of the same disk too, or a tmpfs) is neither entered
// nor emptied. What cannot go (a mount point, another user's locked folder, a folder that
// keeps being written to) stays with the folders above it, and the rest goes all the same.
//
// Fails when anything stays, with "<folder> is left behind: <path inside>: <why>" for the
// first thing that stayed (its path inside `folder`, left out when it is `folder` itself;
// why: the file system's text, or kMountedHereReason).
Result<void> remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tavrin::engine
