#pragma once
// The signed-in account, asked of the account service afresh with the stored token
// whenever a command needs it; nothing of it is kept between commands.
#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::account {

inline constexpr std::string_view kSignInMessage = "Sign in to Tavrin.";
inline constexpr std::string_view kNoSeatMessage = "No desktop has been assigned.";

// Player build only. The account of the stored sign-in (GET /v1/me); none when nobody is
// signed in. A 401 answer means the token is no longer valid: the stored session is
// deleted and the result is none. Any other failure leaves the token stored.
asio::awaitable<Result<std::optional<records::Account>>> fetch_current_account(runtime::ApplicationHandle app);

// Player build only. The account's seat, checked: kSignInMessage when nobody is signed
// in, kNoSeatMessage when the account has no seat, else the seat check's message.
asio::awaitable<Result<records::Seat>> fetch_assigned_seat(runtime::ApplicationHandle app);

}  // namespace tavrin::account
