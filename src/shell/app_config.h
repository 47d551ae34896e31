#pragma once
// The application configuration compiled into the executable. Both builds' records live
// here as constant data; each executable picks its own by identifier, so the library
// itself does not depend on which build it is linked into.
#include <cstdint>
#include <string_view>

#include "shell/origins.h"

namespace tavrin::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct AppIdentity {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version_text;
  SemanticVersion version;
  std::string_view identifier;
};

// The one window. Sizes are logical pixels; settings not listed keep the toolkit's
// defaults (not full-screen, not transparent, shown in the task bar, theme from the system).
struct WindowConfig {
  std::string_view label;
  std::string_view entry_page;  // a path of the embedded UI, served from kAppContentOrigin
  std::string_view title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;  // the system places the window
};

// What the shell reports as the application's package.
struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view short_name;
};

struct AppConfig {
  AppIdentity identity;
  WindowConfig window;
  PackageInfo package;
  std::string_view content_security_policy;
};

inline constexpr std::string_view kHostIdentifier = "app.tavrin.host";
inline constexpr std::string_view kPlayerIdentifier = "app.tavrin.player";
inline constexpr std::string_view kMainWindowLabel = "main";

// Scripts, fonts, styles and images only from the page's own origin; connections only to
// the IPC endpoints. The shell adds script-src with the script hash to every page it serves.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self'; img-src 'self'; connect-src ipc: ipc://localhost";
static_assert(kContentSecurityPolicy.ends_with(kIpcOrigin));

namespace detail {

inline constexpr SemanticVersion kVersion{0, 3, 2};
inline constexpr std::string_view kVersionText = "0.3.2";

constexpr AppConfig make_config(std::string_view identifier, std::string_view product,
                                std::string_view binary) {
  return AppConfig{
      .identity = {.product_name = product,
                   .main_binary_name = binary,
                   .version_text = kVersionText,
                   .version = kVersion,
                   .identifier = identifier},
      .window = {.label = kMainWindowLabel,
                 .entry_page = "index.html",
                 .title = product,
                 .width = 1040,
                 .height = 700,
                 .min_width = 620,
                 .min_height = 480},
      .package = {.name = product,
                  .version = kVersion,
                  .authors = "",
                  .description = "",
                  .short_name = "tavrin"},
      .content_security_policy = kContentSecurityPolicy,
  };
}

}  // namespace detail

inline constexpr AppConfig kHostConfig =
    detail::make_config(kHostIdentifier, "Tavrin Host", "tavrin-host");
inline constexpr AppConfig kPlayerConfig =
    detail::make_config(kPlayerIdentifier, "Tavrin", "tavrin");

// The configuration compiled in under `identifier`, or null for an unknown one. Usable in
// constant expressions, so an executable with an unknown identifier does not compile.
constexpr const AppConfig* find_app_config(std::string_view identifier) {
  if (identifier == kHostConfig.identity.identifier) return &kHostConfig;
  if (identifier == kPlayerConfig.identity.identifier) return &kPlayerConfig;
  return nullptr;
}

}  // namespace tavrin::shell
