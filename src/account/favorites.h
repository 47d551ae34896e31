#pragma once
// The player's favourite games: a favourite is always one of the games that the account
// service approves for the player's seat at the time it is chosen.
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/expected.h"
#include "runtime/application_handle.h"

namespace tavrin::account {

inline constexpr std::string_view kGameNotApprovedMessage = "This game is not on your seat's approved list.";

// Player build only. Asks the service for the account's seat (before any lock is taken),
// checks it, then under the player-state lock adds `game` to the favourites or removes it.
// `game` must be one of the seat's games byte for byte; the stored seat is not used.
asio::awaitable<Result<void>> toggle_favorite(runtime::ApplicationHandle app, runtime::Runtime& state,
                                              std::string game);

}  // namespace tavrin::account
