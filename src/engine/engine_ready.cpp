#include "engine/engine_ready.h"

#include <string>
#include <system_error>

namespace tavrin::engine {

Result<std::filesystem::path> resolve_engine_dir(const runtime::ApplicationHandle& app) {
  auto data_dir = runtime::resolve_app_data_dir(app);
  if (!data_dir) return fail(std::move(data_dir).error());
  return *data_dir / ("Moonlight-" + std::string(kEngineVersion));
}

bool check_engine_ready(const std::filesystem::path& dir) {
  // In this order, stopping at the first that is missing. The marker is written last by an
  // installation, and only its existence counts.
  for (const char* name : {"Moonlight.exe", "portable.dat", ".verified-archive"}) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(dir / name, error)) return false;
  }
  return true;
}

}  // namespace tavrin::engine
