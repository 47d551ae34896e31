#include "engine/seat_check.h"

#include <algorithm>

#include "account/current_account.h"
#include "engine/active_stream.h"
#include "engine/device_pairing.h"
#include "engine/engine_install.h"
#include "engine/stream_launch.h"
#include "records/validation.h"
#include "storage/player_file.h"
#include "tunnel/player_end.h"

namespace tavrin::engine {
namespace {

std::string address_text(const asio::ip::tcp::endpoint& address) {
  return address.address().to_string() + ":" + std::to_string(address.port());
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Empties the tunnel slot, which closes the tunnel it held.
asio::awaitable<void> release_tunnel(runtime::Runtime& state) {
  auto slot = co_await state.tunnel.lock();
  slot->reset();
}

// Whether a stream runs now; an ended one is cleared from the slot on the way.
Result<bool> stream_running(runtime::Runtime& state) {
  auto slot = state.stream.lock();
  if (!slot) return fail(std::move(slot).error());
  auto running = poll_active_stream(**slot);
  if (!running) return fail(std::move(running).error());
  return running->has_value();
}

// Starts the stream with both blocking locks held and records it. Never suspends.
Result<void> start_stream(const runtime::ApplicationHandle& app, runtime::Runtime& state, const records::Seat& seat,
                          const std::string& address, const std::string& target) {
  auto player_lock = state.player_lock.lock();
  if (!player_lock) return fail(std::move(player_lock).error());
  auto slot = state.stream.lock();
  if (!slot) return fail(std::move(slot).error());

  auto player = storage::load_player(app);
  if (!player) return fail(std::move(player).error());
  if (!records::validate_preferences(player->preferences)) return fail(std::string(kUnsupportedPreferencesMessage));
  auto command = engine_executable(app);
  if (!command) return fail(std::move(command).error());
  command->args = stream_arguments(player->preferences, seat.maxFps, address, target);
  command->stdin_mode = command->stdout_mode = command->stderr_mode = platform::StdioMode::Null;
  auto process = platform::spawn_process(*command);
  if (!process) return fail(engine_start_failure(std::move(process).error()));
  **slot = runtime::ActiveStream{std::move(*process), target};

  record_recent_game(player->recentGames, target);
  // A failed save is the answer; the stream runs on and stays recorded.
  return storage::save_player(app, *player);
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> check_seat(runtime::ApplicationHandle app, runtime::Runtime& state) {
  if (auto role = runtime::require_player_build(app); !role) co_return fail(std::move(role).error());
  auto preparing = co_await state.connect.lock();

  auto seat = co_await account::fetch_assigned_seat(app);
  if (!seat) co_return fail(std::move(seat).error());
  auto address = co_await tunnel::connect_tunnel(app, state, *seat);
  if (!address) co_return fail(std::move(address).error());
  auto apps = co_await ensure_engine_and_pairing(address_text(*address), app);

  auto running = stream_running(state);
  if (!running) co_return fail(std::move(running).error());
  // The tunnel is kept only for a running stream.
  if (!*running) co_await release_tunnel(state);

  if (!apps) co_return fail(std::move(apps).error());
  co_return keep_strings_in_list(std::move(seat->games), *apps);
}

asio::awaitable<Result<void>> play(runtime::ApplicationHandle app, runtime::Runtime& state,
                                   std::optional<std::string> game) {
  if (auto role = runtime::require_player_build(app); !role) co_return role;
  auto preparing = co_await state.connect.lock();

  auto seat = co_await account::fetch_assigned_seat(app);
  if (!seat) co_return fail(std::move(seat).error());
  std::string target;
  if (!game) {
    if (!seat->desktop) co_return fail(std::string(kNoDesktopMessage));
    target = *seat->desktop;
  } else {
    if (!contains(seat->games, *game)) co_return fail(std::string(kGameNotAssignedMessage));
    target = std::move(*game);
  }

  auto running = stream_running(state);
  if (!running) co_return fail(std::move(running).error());
  if (*running) co_return fail(std::string(kStreamOpenMessage));

  auto address = co_await tunnel::connect_tunnel(app, state, *seat);
  if (!address) co_return fail(std::move(address).error());
  const std::string local_address = address_text(*address);
  auto apps = co_await ensure_engine_and_pairing(local_address, app);
  if (!apps) {
    co_await release_tunnel(state);
    co_return fail(std::move(apps).error());
  }
  if (!contains(*apps, target)) {
    co_await release_tunnel(state);
    co_return fail(std::string(kNotOfferedMessage));
  }
  // From here on the tunnel stays open whatever happens: a stream may be using it.
  co_return start_stream(app, state, *seat, local_address, target);
}

}  // namespace tavrin::engine
