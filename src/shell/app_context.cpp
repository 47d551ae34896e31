/*
 * Builds the start-up context in one pass: it keeps pointers to the caller's configuration and
 * asset table, so both must outlive the context, decodes the icon once, copies the package record
 * and builds the command permissions.
 */
#include "shell/app_context.h"

#include <cstdio>
#include <string>

namespace tavrin::shell {

namespace {

void log_icon_failure(const std::string& reason) {
  std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
               reason.c_str());
}

}  // namespace

AppContext make_app_context(const AppConfig& config, const AssetTable& assets,
                            std::span<const std::uint8_t> icon_file) {
  AppContext context;
  context.config = &config;
  context.assets = &assets;
  // Without an icon the window still opens, with the toolkit's default icon.
  if (auto icon = decode_icon(icon_file)) {
    context.default_window_icon = std::move(*icon);
  } else {
    log_icon_failure(icon.error());
  }
  context.package = config.package;
  context.permissions = make_command_permissions();
  return context;
}

}  // namespace tavrin::shell
