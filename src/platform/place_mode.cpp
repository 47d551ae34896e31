#include "platform/place_mode.h"

#include <sys/stat.h>

#include <string>

namespace tavrin::platform {

bool set_mode_of_place(int place, mode_t mode) {
  const std::string own_entry = "/proc/self/fd/" + std::to_string(place);
  return ::chmod(own_entry.c_str(), mode) == 0;
}

}  // namespace tavrin::platform
