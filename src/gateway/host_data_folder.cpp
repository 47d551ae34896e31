/*
 * Joins the LOCALAPPDATA folder with the host folder's name, or gives none without that variable.
 */
#include "gateway/host_data_folder.h"

#include "platform/folders.h"

namespace tavrin::gateway {

std::optional<std::filesystem::path> host_data_folder() {
  auto base = platform::local_app_data_variable();
  if (!base) return std::nullopt;
  return *base / kHostDataFolderName;
}

}  // namespace tavrin::gateway
