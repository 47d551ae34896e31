/*
 * Decides the build's role from its identifier and works out the per-application data directory.
 */
#include "runtime/application_handle.h"

#include "platform/folders.h"

namespace tavrin::runtime {

// Exact comparison: any other identifier, even one extending the host's, is the player build.
bool is_host_identifier(std::string_view identifier) { return identifier == kHostIdentifier; }

bool is_host_build(const ApplicationHandle& app) { return is_host_identifier(app.identifier()); }

Result<void> require_player_build(const ApplicationHandle& app) {
  if (is_host_build(app)) return fail(std::string(kWrongRoleMessage));
  return {};
}

Result<void> require_host_build(const ApplicationHandle& app) {
  if (!is_host_build(app)) return fail(std::string(kWrongRoleMessage));
  return {};
}

Result<std::filesystem::path> resolve_app_data_dir(const ApplicationHandle& app) {
  // An override is used as is, without the identifier appended.
  if (app.data_dir_override()) return *app.data_dir_override();
  auto folder = platform::local_app_data_folder();
  if (!folder) return fail(std::string(kUnknownPathMessage));
  return *folder / app.identifier();
}

}  // namespace tavrin::runtime
