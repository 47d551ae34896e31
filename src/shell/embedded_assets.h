#pragma once
// Constant data that the build generates from ui/ and icons/ (see module.cmake).
#include <cstdint>
#include <span>

#include "shell/asset_table.h"

namespace tavrin::shell {

// Every file of ui/, Brotli-compressed, with the hashes of its scripts.
const AssetTable& embedded_ui_assets();

// icons/icon.png: the application icon, the source of the default window icon.
std::span<const std::uint8_t> embedded_app_icon_png();

}  // namespace tavrin::shell
