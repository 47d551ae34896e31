#pragma once
// The player commands that read and change the local player state.
#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// Player build only. Everything the UI shows about the player: the stored state, whether the
// engine is installed and the game of the running stream. Holding the player-state lock and
// then the active-stream lock, it polls the stream; a stream seen ending here also releases the
// tunnel when the tunnel slot is free at that moment (it never waits for it). No network.
Result<records::PlayerStatus> player_status(const runtime::ApplicationHandle& app, runtime::Runtime& state);

// Player build only. Checks the preferences, then replaces the stored ones under the
// player-state lock. Refused preferences leave player.json untouched.
Result<void> set_preferences(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                             const records::Preferences& preferences);

}  // namespace tavrin::storage
