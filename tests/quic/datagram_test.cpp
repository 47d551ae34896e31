// Unreliable datagrams: sizes, refusals, and delivery.
#include <gtest/gtest.h>

#include "connection_test_support.h"
#include "quic/endpoint.h"

namespace tavrin::quic {
namespace {

using namespace testing;

// Datagrams may be lost: sends `bytes` until one arrives, a few times at most.
asio::awaitable<bool> deliver(const Connection& from, const Connection& to, const std::vector<std::uint8_t>& bytes) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto sent = from.send_datagram(bytes);
    EXPECT_TRUE(sent) << (sent ? "" : datagram_error_text(sent.error()));
    if (!sent) co_return false;
    auto received = co_await within(to.read_datagram(), 500ms);
    if (received && *received) {
      EXPECT_EQ(**received, bytes);
      co_return **received == bytes;
    }
  }
  co_return false;
}

TEST(Datagram, SizesUpToTheLimitArriveAndLargerAreRefused) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    for (const Connection* side : {&client, &server}) {
      const auto max = side->max_datagram_size();
      EXPECT_TRUE(max);
      if (!max) co_return;
      // The tunnel's fragments are at most 1157 bytes: they fit on every path.
      EXPECT_GE(*max, 1157u);
      const Connection& other = side == &client ? server : client;
      EXPECT_TRUE(co_await deliver(*side, other, std::vector<std::uint8_t>(1157, 0x5a)));
      EXPECT_TRUE(co_await deliver(*side, other, std::vector<std::uint8_t>(*max, 0xa5)));
      EXPECT_TRUE(co_await deliver(*side, other, std::vector<std::uint8_t>(1, 1)));
      // The limit grows while path-size discovery runs: refused is whatever exceeds the limit
      // of the moment.
      const std::size_t now = side->max_datagram_size().value_or(0);
      auto too_large = side->send_datagram(std::vector<std::uint8_t>(now + 1, 0));
      if (too_large) {
        EXPECT_GT(side->max_datagram_size().value_or(0), now);
      } else {
        EXPECT_EQ(too_large.error(), DatagramError::TooLarge);
      }
      auto beyond_any_path = side->send_datagram(std::vector<std::uint8_t>(1500, 0));
      EXPECT_FALSE(beyond_any_path);
      if (!beyond_any_path) {
        EXPECT_EQ(beyond_any_path.error(), DatagramError::TooLarge);
      }
    }
  });
}

// Every path starts at 1200-byte packets; path-size discovery then finds the larger packets
// that loopback carries, and the datagram limit follows.
TEST(Datagram, LimitGrowsOnceThePathIsFoundLarger) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    for (const Connection* side : {&client, &server}) {
      std::size_t max = 0;
      for (int waited = 0; waited < 200 && max <= 1200; ++waited) {
        max = side->max_datagram_size().value_or(0);
        if (max <= 1200) co_await sleep_for(50ms);
      }
      EXPECT_GT(max, 1200u);
      const Connection& other = side == &client ? server : client;
      EXPECT_TRUE(co_await deliver(*side, other, std::vector<std::uint8_t>(max, 0x3c)));
    }
  });
}

TEST(Datagram, RefusedWhenThePeerAcceptsNone) {
  TransportConfig no_datagrams;
  no_datagrams.accept_datagrams = false;
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        EXPECT_FALSE(client.max_datagram_size());
        auto sent = client.send_datagram(bytes_of("hello"));
        EXPECT_FALSE(sent);
        if (!sent) {
          EXPECT_EQ(sent.error(), DatagramError::UnsupportedByPeer);
        }
        // The other direction still works.
        EXPECT_TRUE(server.max_datagram_size());
        EXPECT_TRUE(co_await deliver(server, client, bytes_of("back")));
      },
      TransportConfig{}, no_datagrams);
}

TEST(Datagram, ManyInARowKeepTheirContent) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
      std::vector<std::uint8_t> bytes(1024, static_cast<std::uint8_t>(i));
      EXPECT_TRUE(client.send_datagram(bytes));
      if (i % 20 == 19) co_await sleep_for(1ms);  // the pace of a stream, not a flood
    }
    int received = 0;
    while (received < kCount) {
      auto datagram = co_await within(server.read_datagram(), 1000ms);
      if (!datagram || !*datagram) break;
      const auto& bytes = **datagram;
      EXPECT_EQ(bytes.size(), 1024u);
      EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; }));
      ++received;
    }
    // Loopback loses next to nothing; most of them must be there.
    EXPECT_GT(received, kCount * 9 / 10);
  });
}

TEST(Datagram, FailOnceTheConnectionHasClosed) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    server.close(1, "done");
    auto read = co_await within(client.read_datagram(), 10000ms);
    EXPECT_TRUE(read);
    if (read) {
      EXPECT_FALSE(*read);
    }
    auto sent = client.send_datagram(bytes_of("late"));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error(), DatagramError::ConnectionLost);
    }
    auto own = server.send_datagram(bytes_of("late"));
    EXPECT_FALSE(own);
  });
}

}  // namespace
}  // namespace tavrin::quic

namespace tavrin::quic {
namespace {

using namespace testing;

// An operation holds what it needs from the moment it is made: the handle it was made from
// may be gone before it is first awaited (as when a task is spawned with a copy that ends).
TEST(Handles, AnOperationOutlivesTheHandleItWasMadeFrom) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto make_read = [&server] {
      Connection short_lived = server;
      return short_lived.read_datagram();
    };
    auto make_closed = [&client] {
      Connection short_lived = client;
      return short_lived.closed();
    };
    auto read = make_read();
    auto closed = make_closed();
    const auto payload = bytes_of("still here");
    // Datagrams may be lost: a few copies, of which the read takes the first to arrive.
    for (int copy = 0; copy < 5; ++copy) EXPECT_TRUE(client.send_datagram(payload));
    auto received = co_await within(std::move(read), 5000ms);
    EXPECT_TRUE(received && *received);
    if (received && *received) {
      EXPECT_EQ(**received, payload);
    }
    server.close(1, "done");
    auto why = co_await within(std::move(closed), 5000ms);
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->code, 1u);
    }
  });
}

}  // namespace
}  // namespace tavrin::quic
