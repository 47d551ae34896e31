/*
 * Builds the player status view and stores new preferences. player_status takes the player-state
 * lock, loads the record, then takes the stream lock and polls it. This is the same order
 * import_seat uses. set_preferences checks its input, then leaves the lock, load and save to
 * change_player.
 */
#include "storage/player_commands.h"

#include "engine/active_stream.h"
#include "engine/engine_ready.h"
#include "records/validation.h"
#include "storage/player_file.h"
#include "storage/player_state.h"

namespace tavrin::storage {
namespace {

// Drops the tunnel of a stream that has just ended, when nobody holds the slot. A busy slot is
// left alone: whoever holds it (a seat check, a play, a sign-out) decides about the tunnel.
void release_tunnel_if_free(runtime::Runtime& state) {
  auto slot = state.tunnel.try_lock();
  if (slot) (*slot)->reset();
}

}  // namespace

Result<records::PlayerStatus> player_status(const runtime::ApplicationHandle& app, runtime::Runtime& state) {
  if (auto role = runtime::require_player_build(app); !role) return fail(std::move(role).error());

  auto player_held = state.player_lock.lock();
  if (!player_held) return fail(std::move(player_held).error());
  auto player = load_player(app);
  if (!player) return fail(std::move(player).error());

  auto stream = state.stream.lock();
  if (!stream) return fail(std::move(stream).error());
  // Sampled before the poll so that a stream the poll clears (present before, absent after) can be
  // told from one that was never there; only that change releases the tunnel.
  const bool had_stream = (*stream)->has_value();
  auto active_game = engine::poll_active_stream(**stream);
  if (!active_game) return fail(std::move(active_game).error());
  // Runs while both locks are still held, so no new stream can have taken the tunnel between the
  // poll and the release.
  if (had_stream && !(*stream)->has_value()) release_tunnel_if_free(state);

  auto engine_dir = engine::resolve_engine_dir(app);
  if (!engine_dir) return fail(std::move(engine_dir).error());

  // Both locks are held until this return, so the record and the stream state shown come from one
  // moment.
  return records::PlayerStatus{
      .seat = std::move(player->seat),
      .preferences = std::move(player->preferences),
      .favorites = std::move(player->favorites),
      .recentGames = std::move(player->recentGames),
      .engineReady = engine::check_engine_ready(*engine_dir),
      .activeGame = std::move(*active_game),
  };
}

Result<void> set_preferences(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                             const records::Preferences& preferences) {
  if (auto role = runtime::require_player_build(app); !role) return role;
  // Validation comes before change_player, so refused preferences never take the lock or load the
  // file.
  if (auto valid = records::validate_preferences(preferences); !valid) return valid;
  // The edit only assigns and succeeds; change_player supplies the load before it and the save
  // after it.
  return change_player(app, state, [&](records::Player& player) -> Result<void> {
    player.preferences = preferences;
    return {};
  });
}

}  // namespace tavrin::storage
