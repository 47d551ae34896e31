#pragma once
// What the storage tests share: a per-test home, a player and a host application over one
// managed state, and a valid seat.
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "records/records.h"
#include "runtime/application_handle.h"
#include "storage/temp_home.h"

namespace tavrin::storage::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

inline records::Seat valid_seat() {
  return records::Seat{
      .format = 1,
      .label = "Living room",
      .address = {100, 64, 0, 7},
      .port = 47989,
      .maxFps = 60,
      .games = {"A", "B"},
      .desktop = "Desktop",
  };
}

// Leaves `lock` poisoned: its holder fails while holding it.
template <class Lock>
void poison(Lock& lock) {
  try {
    auto held = lock.lock();
    if (held) throw std::runtime_error("the holder failed");
  } catch (const std::runtime_error&) {
  }
}

class StorageTest : public TempHome {
 protected:
  std::shared_ptr<runtime::Runtime> state_ptr = std::make_shared<runtime::Runtime>();
  runtime::Runtime& state = *state_ptr;
  runtime::ApplicationHandle player_app{{"app.tavrin.player"}, state_ptr};
  runtime::ApplicationHandle host_app{{"app.tavrin.host"}, state_ptr};

  std::filesystem::path data_dir() const { return data_home() / "app.tavrin.player"; }
  std::filesystem::path player_file() const { return data_dir() / "player.json"; }
};

}  // namespace tavrin::storage::testing
