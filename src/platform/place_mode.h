#pragma once
// The mode of a file or folder held only as a place (a descriptor opened with O_PATH).
#include <sys/types.h>

namespace tavrin::platform {

// Sets the mode of what `place` holds; false with errno set when the system refuses.
// fchmod takes no such descriptor; its entry in /proc/self/fd leads to the very same file,
// never to whatever has taken its name since it was opened. So a folder that its own mode
// closes to its owner (made under umask 0477 or 0777) is opened, through its name, without
// following a link and without reading it, and given its mode through the descriptor.
bool set_mode_of_place(int place, mode_t mode);

}  // namespace tavrin::platform
