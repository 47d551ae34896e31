#include "account/current_account.h"

#include "account/account_request.h"
#include "records/readers.h"
#include "records/validation.h"
#include "storage/session_store.h"

namespace tavrin::account {

asio::awaitable<Result<std::optional<records::Account>>> fetch_current_account(runtime::ApplicationHandle app) {
  if (auto role = runtime::require_player_build(app); !role) co_return fail(std::move(role).error());

  auto session = storage::load_session(app);
  if (!session) co_return fail(std::move(session).error());
  if (!*session) co_return std::optional<records::Account>();

  auto answer = co_await account_request(application_service(app), "/v1/me", std::nullopt,
                                         std::move((*session)->token));
  if (!answer) {
    if (answer.error().status != 401) co_return fail(std::move(answer.error().message));
    // The service no longer knows the token: the player is signed out here too.
    if (auto deleted = storage::delete_session(app); !deleted) co_return fail(std::move(deleted).error());
    co_return std::optional<records::Account>();
  }
  auto account = records::read_account_value(*answer);
  if (!account) co_return fail(std::move(account).error());
  co_return std::optional<records::Account>(std::move(*account));
}

asio::awaitable<Result<records::Seat>> fetch_assigned_seat(runtime::ApplicationHandle app) {
  if (auto role = runtime::require_player_build(app); !role) co_return fail(std::move(role).error());

  auto account = co_await fetch_current_account(std::move(app));
  if (!account) co_return fail(std::move(account).error());
  if (!*account) co_return fail(std::string(kSignInMessage));
  if (!(*account)->seat) co_return fail(std::string(kNoSeatMessage));
  if (auto valid = records::validate_seat(*(*account)->seat); !valid) co_return fail(std::move(valid).error());
  co_return std::move(*(*account)->seat);
}

}  // namespace tavrin::account
