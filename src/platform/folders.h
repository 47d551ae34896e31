#pragma once
// The user's folders. On Linux the local application-data folder is the XDG data home.
#include <filesystem>
#include <optional>

namespace tavrin::platform {

// The current user's local application-data folder: $XDG_DATA_HOME when it holds an
// absolute path, else ~/.local/share (home from $HOME, else the password database).
// Nothing when none of them can be had. Creates and tests nothing on disk.
std::optional<std::filesystem::path> local_app_data_folder();

// The folder that the variable LOCALAPPDATA names: its value when it is set, else the
// local application-data folder above; nothing only when neither can be had.
std::optional<std::filesystem::path> local_app_data_variable();

}  // namespace tavrin::platform
