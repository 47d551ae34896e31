// Reading speed of the JSON reader: a player.json of typical size read as a record and
// parsed as a value, a large value parsed, and a player.json whose large extra member the
// record reader skips. Prints its figures; checks nothing.
#include <chrono>
#include <cstdio>
#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "records/readers.h"
#include "records/writers.h"

namespace {

template <class F>
void measure(const char* what, const std::string& text, int rounds, F read) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!read(text)) {
      std::printf("%s: failed\n", what);
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %8zu bytes  %9.2f us/read  %8.1f MB/s\n", what, text.size(), seconds / rounds * 1e6,
              static_cast<double>(text.size()) * rounds / seconds / 1e6);
}

}  // namespace

int main() {
  using namespace tavrin;
  records::Player player;
  player.seat = records::Seat{1, "Living room", {100, 64, 0, 7}, 47989, 60, {}, "Desktop"};
  for (int i = 0; i < 50; ++i) player.seat->games.push_back("Game number " + std::to_string(i));
  player.preferences = {"1920x1080", 20000, false, true, false, false};
  for (int i = 0; i < 20; ++i) player.favorites.insert("Game number " + std::to_string(i));
  for (int i = 0; i < 10; ++i) player.recentGames.push_back("Game number " + std::to_string(i));
  const std::string player_json = records::json_write_player_pretty(player);

  json::Array rows;
  for (int i = 0; i < 20000; ++i) {
    rows.push_back(json::Object{{"id", i}, {"name", "row \"" + std::to_string(i) + "\" \u00e9"}, {"x", i * 0.25},
                                {"tags", json::Array{"a", "b", true, nullptr}}});
  }
  const std::string large = json::write_compact(json::Value(std::move(rows)));
  // The same state with the large value as a member that Player does not know.
  const std::string with_extra = player_json.substr(0, player_json.size() - 2) + ",\n  \"extra\": " + large + "\n}";

  measure("json_read_player", player_json, 20000, [](const std::string& t) { return bool(records::json_read_player(t)); });
  measure("json::parse (player.json)", player_json, 20000, [](const std::string& t) { return bool(json::parse(t)); });
  measure("json::parse (large)", large, 20, [](const std::string& t) { return bool(json::parse(t)); });
  measure("json_read_player (skipping)", with_extra, 50,
          [](const std::string& t) { return bool(records::json_read_player(t)); });
  return 0;
}
