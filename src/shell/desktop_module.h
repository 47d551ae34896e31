#pragma once
// The one entry point of the desktop module (tavrin-desktop.so, beside the executable),
// which holds the window and the page's commands. The executable finds
// kDesktopModuleEntryName in it, reads the interface number first and calls nothing of a
// module whose number is not kDesktopModuleInterface: change the number with any change
// to this record or to what `run` is handed.
#include <cstddef>
#include <cstdint>

#include "shell/app_config.h"

namespace tavrin::shell {

inline constexpr std::uint32_t kDesktopModuleInterface = 1;
inline constexpr const char* kDesktopModuleEntryName = "tavrin_desktop_module";

}  // namespace tavrin::shell

extern "C" {

struct TavrinDesktopModule {
  std::uint32_t interface_version;
  // The desktop shell: `args` are the command-line arguments after the program path.
  // Returns the process's exit code when it does not end the process itself.
  int (*run)(const tavrin::shell::AppConfig* config, const char* const* args, std::size_t count);
};

using TavrinDesktopModuleEntry = const TavrinDesktopModule* (*)();

// Defined by the module only.
const TavrinDesktopModule* tavrin_desktop_module();

}  // extern "C"
