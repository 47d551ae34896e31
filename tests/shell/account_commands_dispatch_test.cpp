// The account commands and favourites, called through the dispatcher as the page calls
// them, against the account-service stand-in.
#include <gtest/gtest.h>

#include "fixtures/account_service.h"
#include "shell/dispatch_helpers.h"
#include "storage/temp_home.h"

namespace tavrin::shell {
namespace {

using namespace calls;
using tavrin::testing::AccountService;
using tavrin::testing::ScriptedAnswer;

// The whole answer is compared, so the expected refusal keeps its JSON quotes; every account
// command called from the host build must give exactly this text.
constexpr std::string_view kRefusal = R"("This action is unavailable in this application.")";
// The one account's seat as the service returns it; login and restore answers embed it unchanged
// after "seat", so editing it changes the expected account JSON as well.
constexpr std::string_view kSeat =
    R"({"format":1,"label":"Den","address":"100.64.0.7","port":47989,"maxFps":60,)"
    R"("games":["Chess","Go"],"desktop":"Desktop"})";

// The base class gives each test its own temporary home, so the session file and the favourites
// start absent and no test sees another's state.
class AccountDispatch : public storage::testing::TempHome {
 protected:
  // Registers the only account; signing in succeeds only with the access key "key-1".
  AccountDispatch() { service_.add_account("Ada", "key-1", std::string(kSeat)); }

  // The product's data directory under this test's home; the stand-in's service.
  runtime::ApplicationHandle handle(std::string_view identifier = kPlayer) {
    // Each call gets a new handle, but every handle shares state_ and the service settings. What
    // one command stores is therefore seen by the next call, and account requests go to service_.
    return runtime::ApplicationHandle(
        runtime::ApplicationSettings{.identifier = std::string(identifier),
                                     .account_service_override = service_.settings()},
        state_);
  }
  // Where the signed-in session is kept; it must exist after a login and be gone after a logout or
  // a failed login.
  std::filesystem::path session_file() const { return data_home() / kPlayer / "session.dpapi"; }

  AccountService service_;
  std::shared_ptr<runtime::Runtime> state_ = std::make_shared<runtime::Runtime>();
};

TEST_F(AccountDispatch, APlayerSignsInTogglesAFavouriteAndSignsOut) {
  // The account answer names the stored username, not the one typed, followed by the seat record.
  const std::string account = R"({"username":"Ada","seat":)" + std::string(kSeat) + "}";

  // With no session yet, restore answers null instead of failing.
  EXPECT_EQ(invoke("account_restore", "{}", handle()), ok("null"));
  // The username is sent padded with spaces and in lower case, yet the answer carries the stored
  // name, so login trims it and matches it regardless of case.
  EXPECT_EQ(invoke("account_login", R"({"username":" ada ","accessKey":"key-1"})", handle()), ok(account));
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(invoke("account_restore", "{}", handle()), ok(account));

  // Toggling Go, then Chess, then Go again leaves Chess as the only favourite.
  EXPECT_EQ(invoke("toggle_favorite", R"({"game":"Go"})", handle()), ok("null"));
  EXPECT_EQ(invoke("toggle_favorite", R"({"game":"Chess"})", handle()), ok("null"));
  EXPECT_EQ(invoke("toggle_favorite", R"({"game":"Go"})", handle()), ok("null"));
  // Game names are matched exactly against the seat's list, so "go" is refused and the favourites
  // stay as they were.
  EXPECT_EQ(invoke("toggle_favorite", R"({"game":"go"})", handle()),
            error(R"("This game is not on your seat's approved list.")"));
  auto status = invoke("player_status", "{}", handle());
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_NE(status.json.find(R"("favorites":["Chess"])"), std::string::npos) << status.json;

  EXPECT_EQ(invoke("account_logout", "{}", handle()), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  // Logout also ends the token at the service, not only the local session file.
  EXPECT_TRUE(service_.live_tokens().empty());
  EXPECT_EQ(invoke("account_restore", "{}", handle()), ok("null"));
  // Favourites need a session, so after logout the command answers with a sign-in message.
  EXPECT_EQ(invoke("toggle_favorite", R"({"game":"Go"})", handle()), error(R"("Sign in to Tavrin.")"));
}

TEST_F(AccountDispatch, FailuresAnswerWithTheirMessage) {
  // A wrong key is answered with the service's own sign-in message.
  EXPECT_EQ(invoke("account_login", R"({"username":"Ada","accessKey":"nope"})", handle()),
            error(R"(")" + std::string(AccountService::kWrongSignInMessage) + R"(")"));
  // Only the next login request gets a 502 with an HTML body. The command reports the service as
  // unreachable and does not pass the HTML on.
  service_.http().answer_once("POST", "/v1/login", ScriptedAnswer::text(502, "<html></html>", "text/html"));
  EXPECT_EQ(invoke("account_login", R"({"username":"Ada","accessKey":"key-1"})", handle()),
            error("\"Tavrin couldn\u2019t reach the account service.\""));
  // Neither failed login leaves a session file behind.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(AccountDispatch, ArgumentsAreReadBeforeTheBodyRuns) {
  struct Case { std::string_view identifier, name, args; CommandAnswer answer; };
  // Each case lacks an argument or has one of the wrong type, and the error names that key. The
  // host case gets this error rather than the role refusal, because arguments are read before the
  // body runs.
  const Case cases[] = {
      {kPlayer, "account_login", R"({"username":"Ada"})",
       error("\"invalid args `accessKey` for command `account_login`: command account_login missing required "
             "key accessKey\"")},
      {kHost, "account_login", R"({"accessKey":"key-1"})",
       error("\"invalid args `username` for command `account_login`: command account_login missing required "
             "key username\"")},
      {kPlayer, "toggle_favorite", R"({"game":null})",
       error("\"invalid args `game` for command `toggle_favorite`: invalid type: null, expected a string\"")},
  };
  for (const Case& c : cases) EXPECT_EQ(invoke(c.name, c.args, handle(c.identifier)), c.answer) << c.name;
  // No case reached the service, which shows that no body ran.
  EXPECT_TRUE(service_.http().requests().empty());
}

TEST_F(AccountDispatch, TheHostBuildRefusesThem) {
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"account_login", R"({"username":"Ada","accessKey":"key-1"})"},
      {"account_logout", "{}"},
      {"account_restore", "{}"},
      {"toggle_favorite", R"({"game":"Go"})"},
  };
  // Every account command refuses in the host build even with valid arguments, and none of them
  // contacts the service.
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(invoke(name, args, handle(kHost)), error(std::string(kRefusal))) << name;
  }
  EXPECT_TRUE(service_.http().requests().empty());
}

}  // namespace
}  // namespace tavrin::shell
