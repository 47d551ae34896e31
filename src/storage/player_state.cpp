/*
 * Runs load, edit and save while the lock guard `held` is alive; the guard lasts until return, so
 * the save also happens under the lock.
 */
#include "storage/player_state.h"

#include "storage/player_file.h"

namespace tavrin::storage {

Result<void> change_player(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                           const std::function<Result<void>(records::Player&)>& change) {
  auto held = state.player_lock.lock();
  if (!held) return fail(std::move(held).error());
  auto player = load_player(app);
  if (!player) return fail(std::move(player).error());
  if (auto changed = change(*player); !changed) return changed;
  return save_player(app, *player);
}

}  // namespace tavrin::storage
