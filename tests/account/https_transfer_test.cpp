/*
 * Checks https_exchange on its own. It takes an HttpsRequest of URL, raw header lines, optional
 * body, time limit, trust settings, redirect limit and body-size limit. It yields an HttpsOutcome:
 * either the status and body, or an HttpsFailure with a kind and a text. Each test scripts a local
 * HTTPS service, sends requests through request_to and exchange, and compares the outcome with
 * what the service recorded. The cases cover redirects, the one time limit, broken and oversized
 * bodies, trust, header checks, many exchanges at once, cancellation and what remains when an
 * exchange's io_context is destroyed.
 */
#include "account/https_transfer.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "fixtures/https_service.h"
#include "fixtures/run_async.h"

namespace tavrin::account {
namespace {

using namespace std::chrono_literals;
using testing::HttpsService;
using testing::run_async;
using testing::ScriptedAnswer;

// Leaves every other field at its default, which, as the redirect test shows, does not follow
// redirects.
HttpsRequest request_to(const HttpsService& service, const std::string& path) {
  HttpsRequest request;
  request.url = service.origin() + path;
  request.time_limit = 20s;
  request.authority_file = HttpsService::authority_file();
  return request;
}

// Blocks until the exchange coroutine has finished.
HttpsOutcome exchange(HttpsRequest request) { return run_async(https_exchange(std::move(request))); }

TEST(HttpsExchange, GetCarriesNoBodyAndReadsTheAnswer) {
  HttpsService service;
  service.answer("GET", "/v1/me", ScriptedAnswer::json(200, R"({"a":1})"));
  auto request = request_to(service, "/v1/me");
  // Headers are given as whole "Name: value" lines; the recorded request is looked up by the
  // lower-case name.
  request.headers = {"X-Probe: yes"};

  HttpsOutcome outcome = exchange(request);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(outcome->body, R"({"a":1})");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/me");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("x-probe"), "yes");
  // A GET carries no body and gets no Content-Type.
  EXPECT_FALSE(seen[0].header("content-type"));
}

TEST(HttpsExchange, PostSendsTheBodyAsGiven) {
  HttpsService service;
  service.answer("POST", "/v1/logout", ScriptedAnswer::json(204, ""));
  auto request = request_to(service, "/v1/logout");
  request.body = "{}";
  // The content type is one of the caller's own header lines; the body goes out unchanged.
  request.headers = {"Content-Type: application/json"};

  HttpsOutcome outcome = exchange(request);

  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(outcome->status, 204);
  auto seen = service.requests("POST", "/v1/logout");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // No Expect header went out with the POST body.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST(HttpsExchange, RedirectsAreFollowedOnlyWhenAsked) {
  HttpsService service;
  ScriptedAnswer moved = ScriptedAnswer::json(302, R"({"moved":true})");
  moved.headers = {{"Location", "/elsewhere"}};
  service.answer("GET", "/start", moved);
  service.answer("GET", "/elsewhere", ScriptedAnswer::json(200, R"("here")"));

  // By default the 302 itself is the outcome, with its own body, and only one request reaches the
  // service.
  HttpsOutcome kept = exchange(request_to(service, "/start"));
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->body, R"({"moved":true})");
  EXPECT_EQ(service.requests().size(), 1u);

  auto following = request_to(service, "/start");
  // With a redirect budget the exchange follows Location to /elsewhere and returns that answer
  // instead.
  following.max_redirects = 10;
  HttpsOutcome followed = exchange(following);
  ASSERT_TRUE(followed.has_value()) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, R"("here")");
}

// The limit covers the whole exchange: a late answer, a late body and a silent server all fail.
TEST(HttpsExchange, OneTimeLimitCoversConnectingToTheLastByte) {
  ScriptedAnswer late = ScriptedAnswer::json(200, "{}");
  late.delay = 5s;
  ScriptedAnswer late_body = ScriptedAnswer::json(200, "{}");
  late_body.body_delay = 5s;
  // A delayed answer, a delayed body and no answer at all each outlast the 300ms limit. Every one
  // fails as a transfer failure with a non-empty text.
  for (const ScriptedAnswer& answer : {late, late_body, ScriptedAnswer::silent()}) {
    HttpsService service;
    service.answer("GET", "/slow", answer);
    auto request = request_to(service, "/slow");
    request.time_limit = 300ms;

    HttpsOutcome outcome = exchange(request);

    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpsFailure::Kind::transfer);
    EXPECT_FALSE(outcome.error().text.empty());
  }
}

TEST(HttpsExchange, ABrokenBodyFails) {
  HttpsService service;
  ScriptedAnswer cut = ScriptedAnswer::json(200, std::string(4000, 'x'));
  // The service cuts the body off partway, which the exchange reports as a transfer failure rather
  // than a short success.
  cut.cut_body = true;
  service.answer("GET", "/cut", cut);

  HttpsOutcome outcome = exchange(request_to(service, "/cut"));

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, HttpsFailure::Kind::transfer);
}

TEST(HttpsExchange, TrustIsLimitedToTheGivenAuthority) {
  HttpsService trusted;
  trusted.answer("GET", "/", ScriptedAnswer::json(200, "1"));
  // This service's certificate is not issued by the test authority.
  HttpsService self_signed(HttpsService::Options{.self_signed = true});
  self_signed.answer("GET", "/", ScriptedAnswer::json(200, "2"));

  // The system's authorities know nothing of the test authority.
  auto system_trust = request_to(trusted, "/");
  // Without an authority file the system's authorities are used, and they reject even the trusted
  // service.
  system_trust.authority_file.reset();
  EXPECT_FALSE(exchange(system_trust).has_value());

  EXPECT_FALSE(exchange(request_to(self_signed, "/")).has_value());
  EXPECT_TRUE(exchange(request_to(trusted, "/")).has_value());

  auto unchecked = request_to(self_signed, "/");
  unchecked.authority_file.reset();
  // Only with peer verification switched off does the self-signed service's answer come through.
  unchecked.verify_peer = false;
  HttpsOutcome outcome = exchange(unchecked);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  EXPECT_EQ(outcome->body, "2");
}

TEST(HttpsExchange, OnlyHttpsIsSpoken) {
  HttpsService service;
  auto request = request_to(service, "/");
  // A plain http URL to the service's own port fails, and no request is recorded.
  request.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/";

  HttpsOutcome outcome = exchange(request);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpsExchange, AHeaderWithALineBreakIsRefusedBeforeSending) {
  HttpsService service;
  auto request = request_to(service, "/");
  request.headers = {"Authorization: Bearer a\r\nX-Injected: 1"};

  HttpsOutcome outcome = exchange(request);

  ASSERT_FALSE(outcome.has_value());
  // A CR LF inside a header line is a setup failure, found before anything is sent.
  EXPECT_EQ(outcome.error().kind, HttpsFailure::Kind::setup);
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpsExchange, ABodyOverItsLimitFails) {
  HttpsService service;
  service.answer("GET", "/big", ScriptedAnswer::text(200, std::string(100000, 'b')));
  auto request = request_to(service, "/big");
  // One byte under the body size gives body_too_large. At exactly the size the body fits, so the
  // limit is inclusive.
  request.max_body_bytes = 99999;
  HttpsOutcome too_large = exchange(request);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, HttpsFailure::Kind::body_too_large);

  request.max_body_bytes = 100000;
  HttpsOutcome fits = exchange(request);
  ASSERT_TRUE(fits.has_value()) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 100000u);
}

TEST(HttpsExchange, ManyExchangesRunAtOnceOnSeveralThreads) {
  HttpsService service;
  service.handle("GET", "/echo/*", [](const testing::RecordedRequest& request) {
    // Echoes the request path as a JSON string, so each answer can be matched to its request.
    return ScriptedAnswer::json(200, "\"" + request.path + "\"");
  });
  constexpr int kCount = 24;
  // Atomic, as the exchanges may complete on different threads.
  std::atomic<int> right{0};
  auto one = [&](int i) -> asio::awaitable<void> {
    HttpsOutcome outcome = co_await https_exchange(request_to(service, "/echo/" + std::to_string(i)));
    if (outcome.has_value() && outcome->body == "\"/echo/" + std::to_string(i) + "\"") ++right;
  };
  auto all = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    // all() returns right after spawning and its futures are never waited on. The count check
    // relies on run_async running every spawned exchange to completion.
    for (int i = 0; i < kCount; ++i) done.push_back(asio::co_spawn(executor, one(i), asio::use_future));
    co_return;
  };
  run_async(all(), 4);
  EXPECT_EQ(right.load(), kCount);
}

TEST(HttpsExchange, CancellingTheAwaiterAbandonsTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  HttpsService service;
  service.answer("GET", "/held", ScriptedAnswer::silent());
  auto request = request_to(service, "/held");
  request.time_limit = 60s;

  auto race = [&]() -> asio::awaitable<int> {
    asio::steady_timer until_seen(co_await asio::this_coro::executor);
    auto wait_until_seen = [&]() -> asio::awaitable<void> {
      while (service.requests().empty()) {
        until_seen.expires_after(10ms);
        co_await until_seen.async_wait(asio::use_awaitable);
      }
    };
    // operator|| resolves with whichever branch finishes first and cancels the other. Index 1
    // means the wait finished, so the exchange was abandoned while still pending.
    auto winner = co_await (https_exchange(request) || wait_until_seen());
    co_return static_cast<int>(winner.index());
  };
  // The exchange would wait a minute; the other branch ends it as soon as the request arrived.
  EXPECT_EQ(run_async(race()), 1);
  // Exactly one request reached the service before the exchange was cancelled.
  EXPECT_EQ(service.requests().size(), 1u);
}

// How many descriptors of this process are TCP sockets whose far end is 127.0.0.1:`port`:
// the client ends of connections to the local service.
std::size_t client_sockets_to(std::uint16_t port) {
  // A set collapses repeated inodes, so each socket counts once.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields of a /proc/net/tcp row in order; remote holds the hex address and hex port of the far
    // end.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = remote.find(':');
    // Only the remote port, parsed as hex, is compared. Rows with inode 0 carry no socket to
    // match.
    if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
    if (inode != "0") inodes.insert("socket:[" + inode + "]");
  }
  std::size_t count = 0;
  // A descriptor that is a socket links to "socket:[inode]". Descriptors whose link cannot be read
  // are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && inodes.count(target.string())) ++count;
  }
  return count;
}

// Awaits the exchange while holding `held`, and marks it when the exchange completes.
asio::awaitable<void> exchange_holding(HttpsRequest request, std::shared_ptr<bool> held) {
  (void)co_await https_exchange(std::move(request));
  *held = true;
}

TEST(HttpsExchange, AnExchangeLeftPendingDiesWithItsContext) {
  HttpsService service;
  service.answer("GET", "/held", ScriptedAnswer::silent());
  auto request = request_to(service, "/held");
  request.time_limit = 60s;
  // Shared with the coroutine, so its use count shows whether the coroutine frame still exists.
  auto completed = std::make_shared<bool>(false);
  {
    asio::io_context io;
    // Detached, so only the context owns the coroutine and destroying the context is what ends it.
    asio::co_spawn(io, exchange_holding(request, completed), asio::detached);
    while (service.requests().empty()) io.run_for(10ms);
    // While the exchange waits, the process holds at least one connection to the service.
    EXPECT_GT(client_sockets_to(service.port()), 0u);
  }
  // Nothing of the exchange outlives its context: the awaiting coroutine was destroyed without
  // being resumed, and the connection is closed. (The sanitizer build checks that nothing leaked.)
  EXPECT_FALSE(*completed);
  // Back to one owner: the coroutine frame that held the other copy has been destroyed.
  EXPECT_EQ(completed.use_count(), 1);
  // No client socket to the service remains after the context is gone.
  EXPECT_EQ(client_sockets_to(service.port()), 0u);
}

}  // namespace
}  // namespace tavrin::account
