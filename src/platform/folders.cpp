#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.h"

namespace tavrin::platform {
namespace {

// XDG base directories ignore empty and relative values.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  auto value = environment_variable(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_variable("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_folder() {
  if (auto data_home = absolute_variable("XDG_DATA_HOME")) return data_home;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_variable() {
  if (auto value = environment_variable("LOCALAPPDATA")) return std::filesystem::path(*value);
  return local_app_data_folder();
}

}  // namespace tavrin::platform
