#pragma once
// The player's state on this PC: one `Player` record in `player.json` in the per-application
// data directory. Callers hold `Runtime.player_lock` across each whole load, change and save;
// these operations do not take it themselves.
#include <cstddef>
#include <string_view>

#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// The state that stands in for a missing file: no seat, 1366x768 at 20000 kbit/s, no stats,
// controllers allowed, no frame cap, full screen, no favourites, no recent games.
records::Player default_player();

// The most that load_player reads: far beyond any state the program writes, small enough that
// whatever lies at the name cannot exhaust memory.
inline constexpr std::size_t player_file_size_limit = 1024 * 1024;

// Answered when player.json is a FIFO, a device, a socket or larger than the limit.
inline constexpr std::string_view player_file_unusable =
    "The player-state file player.json is too large or is not a regular file.";

// Reads player.json afresh. A missing file gives default_player() and creates nothing; a file
// that cannot be read or is not a Player record gives the system's or the reader's text. It
// never waits on what lies at the name and holds at most the size limit of it.
Result<records::Player> load_player(const runtime::ApplicationHandle& app);

// Writes the record in the pretty layout and replaces player.json with it durably, creating
// the data directory first when needed. Siblings left by saves of processes that no longer run
// are removed first (the callers hold the player-state lock).
Result<void> save_player(const runtime::ApplicationHandle& app, const records::Player& player);

}  // namespace tavrin::storage
