/*
 * Exercises the account commands (sign-in, sign-out, restore, current account, assigned seat and
 * favourites) against the AccountService fixture. The fixture records every HTTP request and can
 * be scripted to answer once with a given status, body or silence. Each test starts from the
 * storage folder StorageTest provides. It checks the error text a command returns, the requests
 * sent, and which session or player file is left on disk.
 */
#include <gtest/gtest.h>

#include "account/account_request.h"
#include "account/current_account.h"
#include "account/favorites.h"
#include "account/session_commands.h"
#include "fixtures/account_service.h"
#include "fixtures/run_async.h"
#include "json/value.h"
#include "records/readers.h"
#include "runtime/spawn.h"
#include "storage/player_file.h"
#include "storage/session_store.h"
#include "storage/storage_fixture.h"
#include "storage/stream_helpers.h"

namespace tavrin::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::AccountService;
using tavrin::testing::run_async;
using tavrin::testing::ScriptedAnswer;

// A std::string copy lets EXPECT_EQ compare it with Result error strings.
const std::string kUnreachable(kUnreachableMessage);
constexpr const char* kWrongRole = "This action is unavailable in this application.";
// A seat that passes the check. Its games, Celeste and Hades, form the approved list the
// favourites tests rely on.
constexpr const char* kSeatJson =
    R"({"format":1,"label":"Living room","address":"100.64.0.7","port":47989,"maxFps":60,)"
    R"("games":["Celeste","Hades"],"desktop":"Desktop"})";
// The same seat with port 80, which the seat check refuses with the DuoStream message.
constexpr const char* kPort80SeatJson =
    R"({"format":1,"label":"Living room","address":"100.64.0.7","port":80,"maxFps":60,)"
    R"("games":["Celeste"],"desktop":"Desktop"})";

// Parses seat JSON through the same reader the commands use, so comparisons match what a command
// builds.
records::Seat seat_of(const std::string& json_text) {
  auto value = json::parse(json_text);
  auto seat = records::read_seat_value(*value);
  EXPECT_TRUE(seat) << seat.error();
  return *seat;
}

class AccountCommands : public storage::testing::StorageTest {
 protected:
  AccountService service;
  runtime::ApplicationHandle app = application("app.tavrin.player");

  // Every test starts with account Ada, access key key-1 and the valid seat.
  AccountCommands() { service.add_account("Ada", "key-1", kSeatJson); }

  // Builds a handle over the fixture's settings and shared state; a test can pass shorter timing.
  runtime::ApplicationHandle application(const std::string& identifier, runtime::Timing timing = {}) {
    return runtime::ApplicationHandle({identifier, timing, std::nullopt, service.settings()}, state_ptr);
  }

  fs::path session_file() const { return data_dir() / "session.dpapi"; }

  std::optional<std::string> stored_token() {
    auto session = storage::load_session(app);
    EXPECT_TRUE(session) << session.error();
    if (!session || !*session) return std::nullopt;
    return (*session)->token.text();
  }

  // Clears the recorded requests, so later counts see only what the test itself causes.
  void sign_in() {
    auto account = run_async(account_login(app, "Ada", "key-1"));
    ASSERT_TRUE(account) << account.error();
    service.http().clear_requests();
  }

  std::size_t request_count() const { return service.http().requests().size(); }
};

TEST_F(AccountCommands, SignInTrimsTheInputsAndStoresTheToken) {
  // The surrounding non-breaking, ideographic and em spaces, tabs and newlines are trimmed. The
  // body below shows the username as typed, "ada", while the result uses the service's "Ada".
  auto account = run_async(account_login(app, "\u00a0 ada\t\u3000", "\n key-1 \u2003"));

  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->username, "Ada");  // as the service spells it
  EXPECT_EQ(account->seat, seat_of(kSeatJson));
  auto sent = service.http().requests("POST", "/v1/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"accessKey":"key-1","username":"ada"})");
  // Sign-in sends no bearer token.
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_EQ(stored_token(), service.live_tokens().at(0));
}

TEST_F(AccountCommands, SignInStaysAcrossRestarts) {
  sign_in();
  // A new start of the program: a new state and handle over the same folders.
  auto restarted = runtime::ApplicationHandle({"app.tavrin.player", {}, std::nullopt, service.settings()},
                                              std::make_shared<runtime::Runtime>());
  auto account = run_async(account_restore(restarted));
  ASSERT_TRUE(account) << account.error();
  ASSERT_TRUE(account->has_value());
  EXPECT_EQ((*account)->username, "Ada");
  auto asked = service.http().requests("GET", "/v1/me");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("authorization"), "Bearer " + *stored_token());
}

TEST_F(AccountCommands, ARefusedSignInShowsTheServicesWordsAndStoresNothing) {
  auto account = run_async(account_login(app, "Ada", "wrong"));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), AccountService::kWrongSignInMessage);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, SignInWhileTheServiceIsSilentFails) {
  runtime::Timing quick;
  // A 300 ms limit makes the silent answer fail quickly as unreachable.
  quick.account_request_limit = 300ms;
  service.http().answer_once("POST", "/v1/login", ScriptedAnswer::silent());

  auto account = run_async(account_login(application("app.tavrin.player", quick), "Ada", "key-1"));

  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), kUnreachable);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, ASeatThatFailsItsCheckKeepsTheEarlierSignIn) {
  sign_in();
  const auto earlier = stored_token();
  // The service now answers with the port-80 seat; the failed sign-in must keep the earlier token.
  service.set_seat("Ada", kPort80SeatJson);

  auto account = run_async(account_login(app, "Ada", "key-1"));

  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), "Set the DuoStream GameStream port and a 30 or 60 FPS limit.");
  EXPECT_EQ(stored_token(), earlier);
}

TEST_F(AccountCommands, ASeatThatFailsItsCheckWritesNoSession) {
  service.set_seat("Ada", kPort80SeatJson);
  auto account = run_async(account_login(app, "Ada", "key-1"));
  ASSERT_FALSE(account);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, SignInWithoutASeatSucceeds) {
  // A JSON null seat is accepted and gives an account with no seat.
  service.set_seat("Ada", "null");
  auto account = run_async(account_login(app, "Ada", "key-1"));
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(*account, (records::Account{"Ada", std::nullopt}));
  EXPECT_TRUE(stored_token());
}

TEST_F(AccountCommands, AMalformedSignInAnswerGivesTheReadersMessage) {
  // This answer lacks a required field. The expected error is taken from the reader itself rather
  // than written out.
  const std::string answer = R"({"username":"Ada","seat":null})";
  service.http().answer_once("POST", "/v1/login", ScriptedAnswer::json(200, answer));
  auto expected = records::read_login_value(*json::parse(answer));
  ASSERT_FALSE(expected);

  auto account = run_async(account_login(app, "Ada", "key-1"));

  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), expected.error());
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, SignOutEndsTheSessionAndDropsTheTunnel) {
  sign_in();
  const std::string token = *stored_token();
  // The returned flag turns true once the fake tunnel is dropped.
  auto dropped = storage::testing::open_fake_tunnel(state);

  auto result = run_async(account_logout(app, state));

  ASSERT_TRUE(result) << result.error();
  auto sent = service.http().requests("POST", "/v1/logout");
  ASSERT_EQ(sent.size(), 1u);
  // Sign-out posts an empty JSON object with the bearer token of the stored session.
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
  EXPECT_TRUE(service.live_tokens().empty());
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(storage::testing::tunnel_slot_empty(state));
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, SignOutOfflineKeepsTheTokenAndTheTunnel) {
  sign_in();
  const auto token = stored_token();
  auto dropped = storage::testing::open_fake_tunnel(state);
  runtime::Timing quick;
  quick.account_request_limit = 300ms;
  // A silent logout answer leaves both the stored token and the tunnel in place.
  service.http().answer_once("POST", "/v1/logout", ScriptedAnswer::silent());

  auto result = run_async(account_logout(application("app.tavrin.player", quick), state));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUnreachable);
  EXPECT_EQ(stored_token(), token);
  EXPECT_FALSE(*dropped);
}

TEST_F(AccountCommands, SignOutRefusedForAnotherReasonChangesNothing) {
  sign_in();
  const auto token = stored_token();
  auto dropped = storage::testing::open_fake_tunnel(state);
  // A 503 with an error field shows the service's text and changes nothing locally.
  service.http().answer_once("POST", "/v1/logout", ScriptedAnswer::json(503, R"({"error":"Try again soon."})"));

  auto result = run_async(account_logout(app, state));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Try again soon.");
  EXPECT_EQ(stored_token(), token);
  EXPECT_FALSE(*dropped);
}

TEST_F(AccountCommands, SignOutWithATokenTheServiceForgotStillSignsOut) {
  sign_in();
  // Even when the service has forgotten the token, sign-out still clears the local session.
  service.revoke_all_tokens();

  auto result = run_async(account_logout(app, state));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(service.http().requests("POST", "/v1/logout").size(), 1u);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, SignOutWithoutATokenSendsNothingAndStillEmptiesTheSlot) {
  // With no session, nothing is sent, yet the tunnel is still dropped and its slot emptied.
  auto dropped = storage::testing::open_fake_tunnel(state);

  auto result = run_async(account_logout(app, state));

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(storage::testing::tunnel_slot_empty(state));
}

TEST_F(AccountCommands, SignOutWaitsForTheTunnelSlot) {
  sign_in();
  // The test holds the tunnel slot, so the command blocks after sending its request.
  auto held = state.tunnel.try_lock();
  ASSERT_TRUE(held);
  auto task = runtime::spawn_task(account_logout(app, state));
  // The request goes out, then the command waits for the slot; the session is still there.
  ASSERT_TRUE(service.http().wait_for_requests(1, 60s));
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(fs::exists(session_file()));
  // Releasing the slot lets the command finish and delete the session file.
  held->unlock();
  auto result = task.join_blocking();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, RestoreWithoutASessionAsksNothing) {
  // Without a session file, restore answers with no account and sends no request.
  auto account = run_async(account_restore(app));
  ASSERT_TRUE(account) << account.error();
  EXPECT_FALSE(account->has_value());
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(AccountCommands, ARejectedTokenSignsOutLocally) {
  sign_in();
  // A revoked token makes restore answer with no account and delete the session file.
  service.revoke_all_tokens();

  auto account = run_async(account_restore(app));

  ASSERT_TRUE(account) << account.error();
  EXPECT_FALSE(account->has_value());
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, OtherFailuresOfTheCurrentAccountKeepTheToken) {
  sign_in();
  const auto token = stored_token();
  struct Case {
    ScriptedAnswer answer;
    std::string message;
  };
  // Each case answers once. The token must survive each one: a service error, a 403, and a 401
  // with a non-JSON body.
  const Case cases[] = {
      {ScriptedAnswer::json(500, R"({"error":"Maintenance."})"), "Maintenance."},
      {ScriptedAnswer::json(403, "{}"), std::string(kRejectedMessage)},
      // A 401 whose body is no JSON never arrived as a usable answer: nothing is deleted.
      {ScriptedAnswer::text(401, "Unauthorized"), kUnreachable},
  };
  for (const auto& c : cases) {
    service.http().answer_once("GET", "/v1/me", c.answer);
    auto account = run_async(account_restore(app));
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), c.message);
    EXPECT_EQ(stored_token(), token);
  }
}

TEST_F(AccountCommands, AMalformedAccountGivesTheReadersMessage) {
  sign_in();
  // A numeric username fails the account reader.
  const std::string answer = R"({"username":7,"seat":null})";
  service.http().answer_once("GET", "/v1/me", ScriptedAnswer::json(200, answer));
  auto expected = records::read_account_value(*json::parse(answer));
  ASSERT_FALSE(expected);

  auto account = run_async(fetch_current_account(app));

  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), expected.error());
}

TEST_F(AccountCommands, TheAssignedSeatIsCheckedAfresh) {
  // Before sign-in, the command returns the sign-in message and sends no request.
  auto signed_out = run_async(fetch_assigned_seat(app));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), kSignInMessage);
  EXPECT_EQ(request_count(), 0u);

  sign_in();
  auto seat = run_async(fetch_assigned_seat(app));
  ASSERT_TRUE(seat) << seat.error();
  EXPECT_EQ(*seat, seat_of(kSeatJson));

  service.set_seat("Ada", "null");
  auto none = run_async(fetch_assigned_seat(app));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoSeatMessage);

  service.set_seat("Ada", kPort80SeatJson);
  auto invalid = run_async(fetch_assigned_seat(app));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Set the DuoStream GameStream port and a 30 or 60 FPS limit.");

  // A revoked token gives the sign-in message and removes the session file.
  service.revoke_all_tokens();
  auto expired = run_async(fetch_assigned_seat(app));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), kSignInMessage);
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(AccountCommands, TheHostBuildRefusesEveryAccountCommand) {
  sign_in();
  // The same service with the host identifier: every command answers with kWrongRole.
  auto host = application("app.tavrin.host");
  EXPECT_EQ(run_async(account_login(host, "Ada", "key-1")).error(), kWrongRole);
  EXPECT_EQ(run_async(account_logout(host, state)).error(), kWrongRole);
  EXPECT_EQ(run_async(account_restore(host)).error(), kWrongRole);
  EXPECT_EQ(run_async(fetch_current_account(host)).error(), kWrongRole);
  EXPECT_EQ(run_async(fetch_assigned_seat(host)).error(), kWrongRole);
  EXPECT_EQ(run_async(toggle_favorite(host, state, "Celeste")).error(), kWrongRole);
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(fs::exists(session_file()));
}

class Favorites : public AccountCommands {
 protected:
  // Reads the favourites from the player file; a failed load gives an empty set.
  std::set<std::string> favorites() {
    auto player = storage::load_player(app);
    EXPECT_TRUE(player) << player.error();
    return player ? player->favorites : std::set<std::string>{};
  }
};

TEST_F(Favorites, ToggleAddsAndRemovesAnApprovedGame) {
  sign_in();
  ASSERT_TRUE(run_async(toggle_favorite(app, state, "Hades")));
  ASSERT_TRUE(run_async(toggle_favorite(app, state, "Celeste")));
  EXPECT_EQ(favorites(), (std::set<std::string>{"Celeste", "Hades"}));
  ASSERT_TRUE(run_async(toggle_favorite(app, state, "Hades")));
  EXPECT_EQ(favorites(), (std::set<std::string>{"Celeste"}));
  // Each toggle fetched the account afresh, making three requests.
  EXPECT_EQ(service.http().requests("GET", "/v1/me").size(), 3u);
}

TEST_F(Favorites, OnlyTheServicesApprovedListCounts) {
  sign_in();
  // A stored seat approving other games plays no part.
  records::Player player = storage::default_player();
  // A locally saved seat; only the service's approved list decides which games count.
  player.seat = storage::testing::valid_seat();
  ASSERT_TRUE(storage::save_player(app, player));

  // Matching is exact: a wrong case, an unknown name and a trailing space are all refused.
  for (const char* game : {"celeste", "A", "Hades "}) {
    auto result = run_async(toggle_favorite(app, state, game));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kGameNotApprovedMessage);
  }
  EXPECT_TRUE(favorites().empty());
  // The refused toggles leave the saved seat as it was.
  EXPECT_EQ(storage::load_player(app)->seat, player.seat);
}

TEST_F(Favorites, ARefusedGameLeavesNoFileBehind) {
  sign_in();
  ASSERT_FALSE(run_async(toggle_favorite(app, state, "Portal")));
  EXPECT_FALSE(fs::exists(player_file()));
}

TEST_F(Favorites, TheAccountAndItsSeatComeFirst) {
  auto signed_out = run_async(toggle_favorite(app, state, "Celeste"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), kSignInMessage);

  sign_in();
  service.set_seat("Ada", "null");
  auto no_seat = run_async(toggle_favorite(app, state, "Celeste"));
  ASSERT_FALSE(no_seat);
  EXPECT_EQ(no_seat.error(), kNoSeatMessage);

  service.set_seat("Ada", kPort80SeatJson);
  auto invalid = run_async(toggle_favorite(app, state, "Celeste"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Set the DuoStream GameStream port and a 30 or 60 FPS limit.");

  // A 500 from the account fetch stops the toggle before any file is written.
  service.http().answer_once("GET", "/v1/me", ScriptedAnswer::json(500, R"({"error":"Maintenance."})"));
  auto refused = run_async(toggle_favorite(app, state, "Celeste"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Maintenance.");
  EXPECT_FALSE(fs::exists(player_file()));
}

TEST_F(Favorites, APoisonedPlayerLockRefusesTheChange) {
  sign_in();
  // With the player lock poisoned, toggle_favorite reports the fixed poisoned-lock message.
  storage::testing::poison(state.player_lock);
  auto result = run_async(toggle_favorite(app, state, "Celeste"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace tavrin::account
