#include "platform/os_error.h"

#include <cerrno>
#include <system_error>

namespace tavrin::platform {

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace tavrin::platform
