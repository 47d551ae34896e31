#pragma once
// Operating-system error texts as the user sees them.
#include <string>

namespace tavrin::platform {

// The system's description of an errno value with its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text of the calling thread's current errno.
std::string last_os_error_text();

}  // namespace tavrin::platform
