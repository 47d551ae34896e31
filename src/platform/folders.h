#pragma once
// The user's folders. On Linux the local application-data folder is the XDG data home.
//
// Every folder that the program takes from its environment follows the rule of the XDG
// base directories: only an absolute path names a folder. An unset, empty or relative value
// names none, and the next folder in that folder's order is used; a relative one would name
// a folder that depends on where the program was started.
#include <filesystem>
#include <optional>

namespace tavrin::platform {

// The folder that a variable's value names: the value when it is an absolute path, else
// nothing (`value` null: unset).
std::optional<std::filesystem::path> folder_value(const char* value);

// The folder that the environment variable `name` names, by the rule above.
std::optional<std::filesystem::path> folder_variable(const char* name);

// The user's home folder: $HOME, else the password database's entry for this user (when
// that is an absolute path too). Nothing when neither can be had.
std::optional<std::filesystem::path> home_folder();

// The current user's local application-data folder: $XDG_DATA_HOME, else ~/.local/share.
// Nothing when none of them can be had. Creates and tests nothing on disk.
std::optional<std::filesystem::path> local_app_data_folder();

// The folder that the variable LOCALAPPDATA names: its value, else the local
// application-data folder above; nothing only when neither can be had.
std::optional<std::filesystem::path> local_app_data_variable();

// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_folder();

// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_folder();

// $XDG_RUNTIME_DIR; nothing without it.
std::optional<std::filesystem::path> runtime_folder();

}  // namespace tavrin::platform
