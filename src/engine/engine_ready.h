#pragma once
// Where the streaming engine lives and whether it is installed.
#include <filesystem>
#include <string_view>

#include "base/expected.h"
#include "runtime/application_handle.h"

namespace tavrin::engine {

inline constexpr std::string_view kEngineVersion = "6.2.0";

// The engine directory: the per-application data directory joined with "Moonlight-6.2.0".
// Creates nothing; gives resolve_app_data_dir's text when that fails.
Result<std::filesystem::path> resolve_engine_dir(const runtime::ApplicationHandle& app);

// True when Moonlight.exe, portable.dat and .verified-archive all exist in `dir` as regular
// files (links followed). Any error while looking counts as not installed.
bool check_engine_ready(const std::filesystem::path& dir);

}  // namespace tavrin::engine
