#include "engine/pinned_engine.h"

#include <string_view>

#include "generated/engine_archive_config.h"

namespace tavrin::engine {

PinnedEngine pinned_engine() {
  std::string_view url = TAVRIN_ENGINE_ARCHIVE_URL;
  url = url.substr(0, url.find_first_of("?#"));
  return PinnedEngine{std::string(url.substr(url.rfind('/') + 1)), TAVRIN_ENGINE_ARCHIVE_SYSTEM};
}

}  // namespace tavrin::engine
