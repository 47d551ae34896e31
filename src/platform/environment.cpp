#include "platform/environment.h"

#include <cstdlib>

namespace tavrin::platform {

std::optional<std::string> environment_variable(const char* name) {
  // secure_getenv: a set-user-id start must not let the caller's environment choose paths.
  const char* value = ::secure_getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrin::platform
