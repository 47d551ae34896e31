#pragma once
// Loading the desktop module. It is looked for only in the folder of the running
// executable (as the kernel names it), never on a search path, in the working directory or
// where the environment points: nothing outside the installation chooses the code loaded.
#include <filesystem>

#include "base/expected.h"
#include "shell/desktop_module.h"

namespace tavrin::shell {

// The folder that holds the running executable.
Result<std::filesystem::path> executable_folder();

// Loads TAVRIN_DESKTOP_MODULE_FILE from `folder` (kept loaded for the life of the
// process) and returns its entry record, or why it cannot be used: the loader's message
// when it is missing or does not fit this executable, or the interface numbers of both
// sides when they differ.
Result<const TavrinDesktopModule*> load_desktop_module(const std::filesystem::path& folder);

}  // namespace tavrin::shell
