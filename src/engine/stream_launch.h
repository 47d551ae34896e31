#pragma once
// What a stream is started with, and the lists that a stream changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace tavrin::engine {

// Recent games kept after a stream starts.
inline constexpr std::size_t kRecentGamesKept = 15;

// The engine's `stream` command line after the program: the 19 arguments for showing
// `app` through `address` ("127.0.0.1:port") with these preferences on a seat of
// `seat_max_fps` (the frame rate is 30 when the preferences limit it).
std::vector<std::string> stream_arguments(const records::Preferences& preferences, std::uint8_t seat_max_fps,
                                          const std::string& address, const std::string& app);

// `list` with only the entries that equal some entry of `allowed`, in their order (an
// entry listed twice stays twice).
std::vector<std::string> keep_strings_in_list(std::vector<std::string> list, const std::vector<std::string>& allowed);

// Removes every entry equal to `text`; the others keep their order.
void remove_string_from_list(std::vector<std::string>& list, const std::string& text);

// Moves `app` to the front of the recent games and keeps the first kRecentGamesKept.
void record_recent_game(std::vector<std::string>& recent_games, const std::string& app);

}  // namespace tavrin::engine
