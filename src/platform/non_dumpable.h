#pragma once
// Keeping a process that holds secrets out of core dumps and out of other processes' reach.
namespace tavrin::platform {

// Marks this process non-dumpable: no core file is written when it crashes, and processes
// of the same user can neither attach to it nor read its memory through /proc. Best effort:
// a kernel that refuses leaves the process as it was, which is no worse than before.
void make_non_dumpable();

}  // namespace tavrin::platform
