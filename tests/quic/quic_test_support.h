#pragma once
// Running transport tests: a coroutine on a multi-threaded io_context with a guard deadline,
// deadlines around single operations, and endpoints that talk over loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <array>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic/endpoint.h"

namespace tavrin::quic::testing {

using namespace std::chrono_literals;

inline const std::string kAlpn = "tavrin/stream/1";

// Runs `body(executor)` on four threads. The test fails when the body throws, does not end
// within `limit`, or leaves work behind that keeps the io_context from running dry.
template <class Body>
void run(Body body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context context;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    failure = e;
    done = true;
    changed.notify_all();
  });
  std::vector<std::thread> threads;
  std::atomic<int> running{4};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      context.run();
      if (--running == 0) {
        std::lock_guard lock(mutex);
        changed.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
      ADD_FAILURE() << "the test did not finish within " << limit.count() << " s";
    } else if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 0; })) {
      ADD_FAILURE() << "work was left behind after the test";
    }
  }
  context.stop();
  for (auto& t : threads) t.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test threw: " << e.what();
    }
  }
}

// The operation's result, or nothing when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The endpoint's record with its loopback address only, so exactly one attempt is made.
inline EndpointAddr loopback_addr(const Endpoint& endpoint) {
  EndpointAddr addr{endpoint.id(), {}};
  addr.addrs.insert(IpAddr{{asio::ip::address_v4::loopback(), endpoint.local_endpoint().port()}});
  return addr;
}

inline EndpointConfig server_config(TransportConfig transport = {}) {
  EndpointConfig config;
  config.alpns = {kAlpn};
  config.transport = transport;
  return config;
}

inline EndpointConfig client_config(TransportConfig transport = {}) {
  EndpointConfig config;
  config.transport = transport;
  return config;
}

// Runs `body(executor, client, server)` with two fresh endpoints; closes both afterwards.
template <class Body>
void with_endpoints(Body body, EndpointConfig client_settings = client_config(),
                    EndpointConfig server_settings = server_config()) {
  run([&body, client_settings, server_settings](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_settings);
    auto client = Endpoint::bind(ex, client_settings);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto test = body(ex, *client, *server);  // named: see the g++ 12 note in the README
    co_await std::move(test);
    co_await client->close();
    co_await server->close();
  });
}

// The server's side of one attempt: the next incoming attempt, accepted.
inline asio::awaitable<Result<Connection>> accept_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return fail("no incoming attempt");
  co_return co_await incoming->accept();
}

struct ConnectionPair {
  Connection client;
  Connection server;
};

// Dials `server` from `client` at `target` (its loopback address unless given) and accepts
// the attempt, both at once.
inline asio::awaitable<std::optional<ConnectionPair>> connect_pair_at(Endpoint client, Endpoint server,
                                                                      EndpointAddr target) {
  using namespace asio::experimental::awaitable_operators;
  auto [dialled, accepted] = co_await (client.connect(target, kAlpn) && accept_one(server));
  EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error());
  EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error());
  if (!dialled || !accepted) co_return std::nullopt;
  co_return ConnectionPair{std::move(*dialled), std::move(*accepted)};
}

inline asio::awaitable<std::optional<ConnectionPair>> connect_pair(Endpoint client, Endpoint server) {
  return connect_pair_at(client, server, loopback_addr(server));
}

// The endpoint's record with one address: `at` (a relay in front of it, say).
inline EndpointAddr addr_at(const Endpoint& endpoint, asio::ip::udp::endpoint at) {
  EndpointAddr addr{endpoint.id(), {}};
  addr.addrs.insert(IpAddr{at});
  return addr;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline asio::awaitable<std::string> read_to_end(RecvStream& stream) {
  std::string all;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      co_return all;
    }
    if (*n == 0) co_return all;
    all.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

inline asio::awaitable<bool> write_text(SendStream& stream, std::string_view text) {
  auto bytes = bytes_of(text);
  auto written = co_await stream.write_all(bytes);
  EXPECT_TRUE(written) << (written ? "" : written.error().text());
  co_return bool(written);
}

}  // namespace tavrin::quic::testing
