#pragma once
// The process environment, read where the program reads Windows environment variables.
#include <optional>
#include <string>

namespace tavrin::platform {

// The value of an environment variable, or nothing when it is not set. The name is
// matched exactly (Linux names are case-sensitive).
std::optional<std::string> environment_variable(const char* name);

}  // namespace tavrin::platform
