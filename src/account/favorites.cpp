#include "account/favorites.h"

#include <algorithm>

#include "account/current_account.h"
#include "records/validation.h"
#include "storage/player_state.h"

namespace tavrin::account {

asio::awaitable<Result<void>> toggle_favorite(runtime::ApplicationHandle app, runtime::Runtime& state,
                                              std::string game) {
  if (auto role = runtime::require_player_build(app); !role) co_return role;

  auto account = co_await fetch_current_account(app);
  if (!account) co_return fail(std::move(account).error());
  if (!*account) co_return fail(std::string(kSignInMessage));
  if (!(*account)->seat) co_return fail(std::string(kNoSeatMessage));
  const records::Seat& seat = *(*account)->seat;
  if (auto valid = records::validate_seat(seat); !valid) co_return valid;

  co_return storage::change_player(app, state, [&](records::Player& player) -> Result<void> {
    if (std::find(seat.games.begin(), seat.games.end(), game) == seat.games.end()) {
      return fail(std::string(kGameNotApprovedMessage));
    }
    if (!player.favorites.erase(game)) player.favorites.insert(game);
    return {};
  });
}

}  // namespace tavrin::account
