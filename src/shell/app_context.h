#pragma once
// The application context: everything the window needs from the compiled-in
// configuration, built once at start-up and read-only afterwards.
#include <optional>

#include "shell/app_config.h"
#include "shell/asset_table.h"
#include "shell/command_permissions.h"
#include "shell/window_icon.h"

namespace tavrin::shell {

struct AppContext {
  const AppConfig* config = nullptr;
  const AssetTable* assets = nullptr;
  std::optional<RgbaImage> default_window_icon;  // none when the icon cannot be decoded
  PackageInfo package;
  CommandPermissions permissions;
};

// Builds the context over `config`, `assets` and the application icon file; an icon that
// cannot be decoded is logged to standard error and the context goes on without it.
AppContext make_app_context(const AppConfig& config, const AssetTable& assets,
                            std::span<const std::uint8_t> icon_file);

}  // namespace tavrin::shell
