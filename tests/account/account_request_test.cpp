/*
 * Checks account_request and call_account_service against a local scripted HTTPS service, run to
 * completion through run_async. A reply becomes either the parsed JSON value or an AccountError.
 * The error holds a message and, when the service itself answered, its status. The cases cover how
 * status and body choose between those, redirects, the answer size and time limits, trust, the
 * shape of the outgoing request, abandoning a running request, and where the product's endpoint
 * comes from.
 */
#include "account/account_request.h"

#include <gtest/gtest.h>

#include "fixtures/https_service.h"
#include "fixtures/run_async.h"
#include "runtime/spawn.h"

namespace tavrin::account {
namespace {

using namespace std::chrono_literals;
using testing::HttpsService;
using testing::run_async;
using testing::ScriptedAnswer;

// Copies of the two fixed messages as std::string, so expected errors can be built from them and
// compared with the messages the request yields.
const std::string kUnreachable(kUnreachableMessage);
const std::string kRejected(kRejectedMessage);

// The fixture's own authority file is what lets the request trust the local service. The generous
// default limit means only tests that pass a shorter one can time out.
ServiceEndpoint endpoint_of(const HttpsService& service, std::chrono::milliseconds limit = 20s) {
  return ServiceEndpoint{service.origin(), HttpsService::authority_file(), limit};
}

Expected<json::Value, AccountError> request(const ServiceEndpoint& service, std::string path,
                                            std::optional<json::Value> body = std::nullopt,
                                            std::optional<std::string> token = std::nullopt) {
  // run_async blocks until the request coroutine has finished and returns its result.
  return run_async(account_request(service, std::move(path), std::move(body), std::move(token)));
}

// Pins the exact bytes of both fixed messages, so any change to their wording or punctuation shows
// up here.
TEST(AccountRequest, FixedMessagesUseTheTypographicApostrophe) {
  EXPECT_EQ(kUnreachable, "Tavrin couldn\xE2\x80\x99t reach the account service.");
  EXPECT_EQ(kRejected, "The account service rejected the request.");
}

struct AnswerCase {
  const char* name;
  ScriptedAnswer answer;
  Expected<json::Value, AccountError> expected;
};

TEST(AccountRequest, StatusAndBodyGiveTheResult) {
  // Builds an expected failure from a message and a status; an empty status stands for failures in
  // which no usable answer came back.
  auto error = [](std::string message, std::optional<std::uint16_t> status) {
    return Expected<json::Value, AccountError>(Unexpected(AccountError{std::move(message), status}));
  };
  json::Object ok_member;
  ok_member["ok"] = json::Value(true);
  // The rules these cases trace: a status from 200 to 299 with exactly one JSON value gives that
  // value. Another status whose body is an object with a string "error" member gives that text and
  // the status, even when the text is empty. Other single JSON values give kRejected with the
  // status. A body that is not exactly one JSON value gives kUnreachable with no status, whatever
  // the status, so a 204 with an empty body fails.
  const AnswerCase cases[] = {
      {"success", ScriptedAnswer::json(200, R"( {"ok":true} )"), json::Value(ok_member)},
      {"any 2xx succeeds", ScriptedAnswer::json(299, "[]"), json::Value(json::Array{})},
      {"error text passes through", ScriptedAnswer::json(401, R"({"error":"That sign-in code is wrong."})"),
       error("That sign-in code is wrong.", 401)},
      {"an empty error text too", ScriptedAnswer::json(403, R"({"error":""})"), error("", 403)},
      {"numeric error", ScriptedAnswer::json(500, R"({"error":5})"), error(kRejected, 500)},
      {"empty object", ScriptedAnswer::json(500, "{}"), error(kRejected, 500)},
      {"error string not in an object", ScriptedAnswer::json(400, R"(["error"])"), error(kRejected, 400)},
      {"html page", ScriptedAnswer::text(502, "<html><body>Bad gateway</body></html>", "text/html"),
       error(kUnreachable, std::nullopt)},
      {"no content", ScriptedAnswer::json(204, ""), error(kUnreachable, std::nullopt)},
      {"empty 200", ScriptedAnswer::json(200, ""), error(kUnreachable, std::nullopt)},
      {"text after the value", ScriptedAnswer::json(200, R"({"ok":true} x)"), error(kUnreachable, std::nullopt)},
      {"two values", ScriptedAnswer::json(401, R"({"error":"a"}{"error":"b"})"), error(kUnreachable, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps each case's scripted answer and recorded requests apart.
    HttpsService service;
    service.answer("GET", "/v1/me", c.answer);
    auto result = request(endpoint_of(service), "/v1/me");
    // Asserted first, so the value or error compared below is known to be present.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
  }
}

TEST(AccountRequest, ARedirectIsARefusalNotFollowed) {
  HttpsService service;
  // The redirect answer carries an error text, which becomes the message of the refusal, with
  // status 302.
  ScriptedAnswer moved = ScriptedAnswer::json(302, R"({"error":"Moved."})");
  moved.headers = {{"Location", "/v1/elsewhere"}};
  service.answer("GET", "/v1/me", moved);
  service.answer("GET", "/v1/elsewhere", ScriptedAnswer::json(200, "{}"));

  auto result = request(endpoint_of(service), "/v1/me");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (AccountError{"Moved.", 302}));
  // Only the first request reached the service, although the redirect target was scripted to
  // answer.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(AccountRequest, AnAnswerOverTheSizeLimitIsUnreachable) {
  HttpsService service;
  // One JSON string filling the whole body.
  auto answer_of_size = [](std::size_t size) {
    // The two quotes count toward the size. For a size of 10 the body is a quote, eight letters
    // and a quote, 10 bytes in all, and the parsed string has 8 characters.
    return ScriptedAnswer::json(200, "\"" + std::string(size - 2, 'a') + "\"");
  };
  service.answer("GET", "/v1/me", answer_of_size(kAnswerSizeLimit));
  auto at_limit = request(endpoint_of(service), "/v1/me");
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->as_string()->size(), kAnswerSizeLimit - 2);

  // The test relies on this later answer replacing the first for the same route. One byte over the
  // limit fails as unreachable, so the limit is inclusive: exactly kAnswerSizeLimit bytes are
  // accepted.
  service.answer("GET", "/v1/me", answer_of_size(kAnswerSizeLimit + 1));
  auto over = request(endpoint_of(service), "/v1/me");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (AccountError{kUnreachable, std::nullopt}));
}

TEST(AccountRequest, ASilentServiceRunsIntoTheLimit) {
  HttpsService service;
  ScriptedAnswer late = ScriptedAnswer::json(200, "{}");
  late.delay = 10s;
  service.answer("GET", "/v1/me", late);

  // A 300ms limit against a 10s delay: the limit, not the answer, ends the request.
  auto result = request(endpoint_of(service, 300ms), "/v1/me");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (AccountError{kUnreachable, std::nullopt}));
}

TEST(AccountRequest, NothingListeningOrAnUntrustedCertificateIsUnreachable) {
  // The service is destroyed at the end of the inner block, so the endpoint keeps an origin where
  // nothing listens any more.
  ServiceEndpoint closed;
  {
    HttpsService gone;
    closed = endpoint_of(gone);
  }
  auto refused = request(closed, "/v1/me");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (AccountError{kUnreachable, std::nullopt}));

  HttpsService service;
  service.answer("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));
  ServiceEndpoint system_trust = endpoint_of(service);
  // Without an authority file the request relies on the system's authorities, which do not know
  // the fixture's. The empty request list shows it failed before any HTTP request was made.
  system_trust.authority_file.reset();
  auto untrusted = request(system_trust, "/v1/me");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), (AccountError{kUnreachable, std::nullopt}));
  EXPECT_TRUE(service.requests().empty());
}

TEST(AccountRequest, WithoutABodyItIsAGetWithoutContentType) {
  HttpsService service;
  service.answer("GET", "/v1/logout", ScriptedAnswer::json(200, "{}"));

  ASSERT_TRUE(request(endpoint_of(service), "/v1/logout").has_value());

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  // With no body there is no Content-Type, and with no token there is no Authorization header.
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_FALSE(seen[0].header("authorization"));
}

TEST(AccountRequest, ABodyIsPostedAsCompactJsonWithSortedKeys) {
  HttpsService service;
  service.answer("POST", "/v1/login", ScriptedAnswer::json(200, "{}"));
  json::Value body;
  // Keys are set out of order, with a trailing space, a non-ASCII letter and a newline. The
  // expected text has accessKey first and no whitespace between tokens. It keeps the letter as is,
  // escapes the newline and keeps the space.
  body.set("username", "ada ");
  body.set("accessKey", "k\u00e9y\n");

  ASSERT_TRUE(request(endpoint_of(service), "/v1/login", body).has_value());

  auto seen = service.requests("POST", "/v1/login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"accessKey\":\"k\u00e9y\\n\",\"username\":\"ada \"}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));
}

TEST(AccountRequest, ATokenTravelsAsBearerCredential) {
  HttpsService service;
  service.answer("POST", "/v1/logout", ScriptedAnswer::json(200, "{}"));

  // Even an empty object makes the request a POST, sent as "{}".
  ASSERT_TRUE(request(endpoint_of(service), "/v1/logout", json::Value(json::Object{}), "tok-123").has_value());

  auto seen = service.requests("POST", "/v1/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
}

TEST(AccountRequest, ATokenWithALineBreakIsNeverSent) {
  HttpsService service;
  service.answer("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));

  // A CR LF in the token fails the request as unreachable with no status, and nothing reaches the
  // service, so no extra header line is ever sent.
  auto result = request(endpoint_of(service), "/v1/me", std::nullopt, "tok\r\nX-Other: 1");

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (AccountError{kUnreachable, std::nullopt}));
  EXPECT_TRUE(service.requests().empty());
}

// call_account_service reduces a failure to its message text and returns the parsed value on
// success.
TEST(AccountRequest, CallAccountServiceKeepsOnlyTheMessage) {
  HttpsService service;
  service.answer("POST", "/v1/host/sign-in-code", ScriptedAnswer::json(401, R"({"error":"Unknown host."})"));
  service.answer("POST", "/v1/host/next", ScriptedAnswer::json(200, R"({"job":null})"));

  auto refused = run_async(call_account_service(endpoint_of(service), "/v1/host/sign-in-code",
                                                json::Value(json::Object{}), "host-key"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Unknown host.");

  auto answered =
      run_async(call_account_service(endpoint_of(service), "/v1/host/next", json::Value(json::Object{}), "host-key"));
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE((*answered)["job"].is_null());
}

TEST(AccountRequest, AbortingTheTaskAbandonsTheRequest) {
  HttpsService service;
  service.answer("GET", "/v1/me", ScriptedAnswer::silent());
  asio::io_context io;
  auto task = runtime::spawn_task(io.get_executor(), account_request(endpoint_of(service, 60s), "/v1/me",
                                                                     std::nullopt, std::string("t")));
  while (service.requests().empty()) io.run_for(10ms);
  task.abort();
  io.run();  // returns once nothing is left: the request did not wait for its minute

  auto outcome = task.join_blocking();
  ASSERT_FALSE(outcome.has_value());
  // An aborted task reports kTaskCancelledMessage rather than an account error.
  EXPECT_EQ(outcome.error(), runtime::kTaskCancelledMessage);
}

TEST(AccountRequest, TheProductUsesTheCompiledInServiceAndTheSystemsAuthorities) {
  runtime::Timing timing;
  // The compiled-in endpoint takes its origin from TAVRIN_ACCOUNT_SERVICE, trusts the system's
  // authorities and has a 9 second limit.
  ServiceEndpoint product = compiled_in_service(timing);
  EXPECT_EQ(product.origin, TAVRIN_ACCOUNT_SERVICE);
  EXPECT_FALSE(product.authority_file);
  EXPECT_EQ(product.time_limit, 9s);

  auto state = std::make_shared<runtime::Runtime>();
  runtime::ApplicationHandle plain({"app.tavrin.player", timing, std::nullopt, std::nullopt}, state);
  EXPECT_EQ(application_service(plain).origin, TAVRIN_ACCOUNT_SERVICE);
  // An AccountServiceOverride in the handle's settings replaces both the origin and the authority
  // file that application_service returns.
  runtime::ApplicationHandle pointed(
      {"app.tavrin.player", timing, std::nullopt, runtime::AccountServiceOverride{"https://127.0.0.1:1", "/ca.pem"}},
      state);
  ServiceEndpoint test_service = application_service(pointed);
  EXPECT_EQ(test_service.origin, "https://127.0.0.1:1");
  EXPECT_EQ(test_service.authority_file, std::filesystem::path("/ca.pem"));
}

}  // namespace
}  // namespace tavrin::account
