#pragma once
// The player state's load-change-save sequence under the player-state lock, for the commands
// that change player.json.
#include <functional>

#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::storage {

// Takes `Runtime.player_lock`, loads player.json, lets `change` edit the record and saves it,
// then releases the lock. A poisoned lock, a failed load, a failure returned by `change` or a
// failed save ends the sequence with that message; nothing is saved unless `change` succeeded.
// `change` runs under a blocking lock: it must not wait on the network or an asynchronous lock.
Result<void> change_player(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                           const std::function<Result<void>(records::Player&)>& change);

}  // namespace tavrin::storage
