#pragma once
// The managed state that the desktop application's commands share.
//
// Lock order, kept on every path:
//   1. `connect` is taken first when taken at all.
//   2. Under `connect`, `engine_setup` and `tunnel` are each taken alone and released
//      before a blocking lock is taken.
//   3. `player_lock` before `stream` whenever both are held.
//   4. While a blocking lock is held, `tunnel` is only try-locked, never waited for.
//   5. A blocking lock is held only for a stretch that never suspends.
// Debug builds check 3 and 4 (and waits for any asynchronous lock under a blocking one).
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "runtime/async_lock.h"
#include "runtime/blocking_lock.h"

namespace tavrin::runtime {

// The running stream: the streaming engine's process and the app it shows. Dropping it
// releases the process handle; it never stops the process.
struct ActiveStream {
  platform::ChildProcess process;
  std::string game;
};

// What the tunnel slot holds: the player's open peer tunnel. Destroying it closes the
// tunnel. The tunnel module derives its tunnel from this.
class TunnelResource {
 public:
  virtual ~TunnelResource() = default;
};

// Ranks of the blocking locks in the lock order.
inline constexpr int kPlayerLockRank = 1;
inline constexpr int kStreamLockRank = 2;

struct Runtime {
  // The active stream, empty when none runs.
  BlockingGuarded<std::optional<ActiveStream>> stream{kStreamLockRank, "stream"};
  // One engine installation at a time.
  AsyncMutex engine_setup;
  // One pre-stream preparation (seat check or play) at a time.
  AsyncMutex connect;
  // The player's peer tunnel, empty when none is open. Fair; may be held across network
  // waits. Storing a new tunnel or resetting the pointer drops the old tunnel.
  AsyncGuarded<std::unique_ptr<TunnelResource>> tunnel;
  // Every load-change-save of the player-state file.
  BlockingMutex player_lock{kPlayerLockRank, "player_lock"};
};

}  // namespace tavrin::runtime
