#include "shell/app_context.h"

namespace tavrin::shell {

AppContext make_app_context(const AppConfig& config, const AssetTable& assets,
                            std::span<const std::uint8_t> icon_file) {
  AppContext context;
  context.config = &config;
  context.assets = &assets;
  // Without an icon the window still opens, with the toolkit's default icon.
  if (auto icon = decode_icon(icon_file)) context.default_window_icon = std::move(*icon);
  context.package = config.package;
  context.permissions = make_command_permissions();
  return context;
}

}  // namespace tavrin::shell
