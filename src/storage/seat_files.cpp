/*
 * Runs seat export and import on top of the seat file I/O. Export checks the build, the seat and
 * the name, then writes a new file only. Import reads, parses and validates the file before taking
 * any lock. Then, holding the player-state and stream locks, it checks that no stream runs. It
 * loads the player, filters the game lists against the new seat and saves.
 */
#include "storage/seat_files.h"

#include <algorithm>

#include "engine/active_stream.h"
#include "records/readers.h"
#include "records/validation.h"
#include "records/writers.h"
#include "storage/player_file.h"
#include "storage/seat_file_io.h"

namespace tavrin::storage {
namespace {

bool approved(const records::Seat& seat, const std::string& game) {
  // Linear search with exact string equality, so a game must match an approved entry character for
  // character.
  return std::find(seat.games.begin(), seat.games.end(), game) != seat.games.end();
}

// Keeps the favourites and recent games (in their order) that `seat` approves.
void keep_approved_games(records::Player& player, const records::Seat& seat) {
  // erase_if keeps the survivors in order: favourites {a, b, c} under a seat approving {c, a}
  // become {a, c}.
  std::erase_if(player.favorites, [&](const std::string& game) { return !approved(seat, game); });
  std::erase_if(player.recentGames, [&](const std::string& game) { return !approved(seat, game); });
}

}  // namespace

Result<void> export_seat(const runtime::ApplicationHandle& app, const records::Seat& seat,
                         const std::string& path) {
  if (auto role = runtime::require_host_build(app); !role) return role;
  if (auto valid = records::validate_seat(seat); !valid) return valid;
  // The name is checked before anything is written, so a wrong extension creates no file.
  if (!has_seat_file_extension(path)) return fail("Save the seat file with the .tavrin-seat extension.");
  return create_seat_file(path, records::json_write_seat_pretty(seat));
}

Result<void> import_seat(const runtime::ApplicationHandle& app, runtime::Runtime& state,
                         const std::string& path) {
  if (auto role = runtime::require_player_build(app); !role) return role;
  if (!has_seat_file_extension(path)) return fail("Select a Tavrin seat file.");
  auto bytes = read_seat_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  // Parsing and validation happen before the locks, so a bad file is refused without waiting on
  // them.
  auto seat = records::json_read_seat(*bytes);
  if (!seat) return fail(std::move(seat).error());
  if (auto valid = records::validate_seat(*seat); !valid) return valid;

  // Both locks from the stream test to the save, so that no stream starts in between.
  auto player_held = state.player_lock.lock();
  if (!player_held) return fail(std::move(player_held).error());
  auto stream = state.stream.lock();
  if (!stream) return fail(std::move(stream).error());
  auto running = engine::poll_active_stream(**stream);
  if (!running) return fail(std::move(running).error());
  if (running->has_value()) return fail("Disconnect the current stream before switching seats.");

  // Loaded only after the stream check, under both locks, so no other change to player.json can
  // land between this load and the save.
  auto player = load_player(app);
  if (!player) return fail(std::move(player).error());
  keep_approved_games(*player, *seat);
  // The filter above still reads *seat, so the move into the record must come after it.
  player->seat = std::move(*seat);
  return save_player(app, *player);
}

}  // namespace tavrin::storage
