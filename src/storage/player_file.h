#pragma once
// The player's state on this PC: one `Player` record in `player.json` in the per-application
// data directory. Callers hold `Runtime.player_lock` across each whole load, change and save;
// these operations do not take it themselves.
#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// The state that stands in for a missing file: no seat, 1366x768 at 20000 kbit/s, no stats,
// controllers allowed, no frame cap, full screen, no favourites, no recent games.
records::Player default_player();

// Reads player.json afresh. A missing file gives default_player() and creates nothing; a file
// that cannot be read or is not a Player record gives the system's or the reader's text.
Result<records::Player> load_player(const runtime::ApplicationHandle& app);

// Writes the record in the pretty layout and replaces player.json with it durably, creating
// the data directory first when needed.
Result<void> save_player(const runtime::ApplicationHandle& app, const records::Player& player);

}  // namespace tavrin::storage
