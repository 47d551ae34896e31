#include "engine/stream_launch.h"

#include <algorithm>

namespace tavrin::engine {

std::vector<std::string> stream_arguments(const records::Preferences& preferences, std::uint8_t seat_max_fps,
                                          const std::string& address, const std::string& app) {
  const unsigned fps = preferences.limitFps ? 30u : seat_max_fps;
  return {"stream",
          "--resolution",
          preferences.resolution,
          "--fps",
          std::to_string(fps),
          "--bitrate",
          std::to_string(preferences.bitrate),
          "--packet-size",
          "1024",
          "--video-codec",
          "H.264",
          "--video-decoder",
          "hardware",
          "--display-mode",
          preferences.windowed ? "windowed" : "fullscreen",
          preferences.stats ? "--performance-overlay" : "--no-performance-overlay",
          preferences.controllers ? "--multi-controller" : "--no-multi-controller",
          address,
          app};
}

std::vector<std::string> keep_strings_in_list(std::vector<std::string> list, const std::vector<std::string>& allowed) {
  std::erase_if(list, [&](const std::string& entry) {
    return std::find(allowed.begin(), allowed.end(), entry) == allowed.end();
  });
  return list;
}

void remove_string_from_list(std::vector<std::string>& list, const std::string& text) { std::erase(list, text); }

void record_recent_game(std::vector<std::string>& recent_games, const std::string& app) {
  remove_string_from_list(recent_games, app);
  recent_games.insert(recent_games.begin(), app);
  if (recent_games.size() > kRecentGamesKept) recent_games.resize(kRecentGamesKept);
}

}  // namespace tavrin::engine
