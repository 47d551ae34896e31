#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.h"

namespace tavrin::platform {
namespace {

std::optional<std::filesystem::path> in_home(const char* inside) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / inside;
}

}  // namespace

std::optional<std::filesystem::path> folder_value(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> folder_variable(const char* name) {
  const auto value = environment_variable(name);
  return folder_value(value ? value->c_str() : nullptr);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = folder_variable("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return folder_value(found->pw_dir);
}

std::optional<std::filesystem::path> local_app_data_folder() {
  if (auto data_home = folder_variable("XDG_DATA_HOME")) return data_home;
  return in_home(".local/share");
}

std::optional<std::filesystem::path> local_app_data_variable() {
  if (auto value = folder_variable("LOCALAPPDATA")) return value;
  return local_app_data_folder();
}

std::optional<std::filesystem::path> config_folder() {
  if (auto config_home = folder_variable("XDG_CONFIG_HOME")) return config_home;
  return in_home(".config");
}

std::optional<std::filesystem::path> cache_folder() {
  if (auto cache_home = folder_variable("XDG_CACHE_HOME")) return cache_home;
  return in_home(".cache");
}

std::optional<std::filesystem::path> runtime_folder() { return folder_variable("XDG_RUNTIME_DIR"); }

}  // namespace tavrin::platform
