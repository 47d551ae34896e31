// Unreliable datagrams: sizes, refusals, and delivery.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <ngtcp2/ngtcp2.h>

#include "connection_test_support.h"
#include "fixtures/udp_relay.h"
#include "quic/connection_core.h"
#include "quic/endpoint.h"
#include "quic/endpoint_core.h"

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
// that loopback carries, and the datagram limit follows, up to what the peer accepts (here
// both accept frames far larger than the default).
TEST(Datagram, LimitGrowsOnceThePathIsFoundLarger) {
  TransportConfig large_frames;
  large_frames.max_datagram_frame = 65535;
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
  }, large_frames, large_frames);
}

// With the default limit the peer accepts frames of 1200 bytes: the tunnel's largest fragment
// (1157 bytes) fits, and the limit stays there however large the path grows.
TEST(Datagram, TheDefaultLimitIsTheFrameSizeThePeerAccepts) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    for (const Connection* side : {&client, &server}) {
      // From 1158 bytes on a 1200-byte path it grows with path-size discovery, and stops at
      // 1200 less the frame's type and 2-byte length.
      std::size_t max = 0;
      for (int waited = 0; waited < 200 && max < 1197; ++waited) {
        max = side->max_datagram_size().value_or(0);
        EXPECT_GE(max, 1157u);
        if (max < 1197) co_await sleep_for(50ms);
      }
      EXPECT_EQ(max, 1197u);
      const Connection& other = side == &client ? server : client;
      EXPECT_TRUE(co_await deliver(*side, other, std::vector<std::uint8_t>(max, 0x3c)));
      auto larger = side->send_datagram(std::vector<std::uint8_t>(max + 1, 0));
      EXPECT_FALSE(larger);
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

// A peer that sends a DATAGRAM frame larger than this side announced breaks the protocol:
// the connection closes with PROTOCOL_VIOLATION. Our own sender never does that, so the
// client here is made one: its idea of the server's limit is raised behind its back.
TEST(Datagram, AFrameLargerThanAnnouncedClosesTheConnection) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_config());
    auto client_endpoint = detail::EndpointCore::bind(ex, client_config());
    EXPECT_TRUE(server && client_endpoint);
    if (!server || !client_endpoint) co_return;
    auto core = *client_endpoint;
    const EndpointAddr target = loopback_addr(*server);
    // The server accepts on a task of its own while the client dials here. (Not one co_await
    // of both: g++ 12 destroys the pair of results twice.)
    auto accepted = std::make_shared<std::optional<Result<Connection>>>();
    asio::co_spawn(
        ex, [server = *server, accepted]() -> asio::awaitable<void> { *accepted = co_await accept_one(server); },
        asio::detached);
    auto dial = detail::on_strand<Result<detail::UnleasedConnection>>(
        core->strand(), [core, target] { return core->connect(target, kAlpn); }, fail("cancelled"));
    auto made = co_await std::move(dial);
    for (int waited = 0; waited < 500 && !accepted->has_value(); ++waited) co_await sleep_for(10ms);
    EXPECT_TRUE(made && accepted->has_value() && **accepted);
    if (!made || !accepted->has_value() || !**accepted) co_return;
    auto client_core = made->core();
    // Named first: g++ 12 destroys a lambda temporary of a co_await full-expression twice.
    auto handshake = detail::on_strand<Result<std::shared_ptr<detail::ConnectionLease>>>(
        client_core->strand(), [client_core] { return client_core->wait_handshake(); }, fail("cancelled"));
    auto leased = co_await std::move(handshake);
    EXPECT_TRUE(leased);
    if (!leased) co_return;
    const Connection client(*leased);
    const Connection server_side = std::move(***accepted);

    // Within the limit: delivered. The limit is the peer's frame size less the type and a
    // 2-byte length once path-size discovery has found the path larger than the 1200 bytes
    // every path starts with (a round trip or two after the handshake).
    const std::size_t frame_limit = TransportConfig{}.max_datagram_frame - 3;
    std::size_t limit = 0;
    for (int waited = 0; waited < 200 && limit < frame_limit; ++waited) {
      limit = client.max_datagram_size().value_or(0);
      if (limit < frame_limit) co_await sleep_for(50ms);
    }
    EXPECT_EQ(limit, frame_limit);
    EXPECT_TRUE(co_await deliver(client, server_side, std::vector<std::uint8_t>(limit, 7)));

    asio::post(client_core->strand(), [client_core] {
      auto* params = const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_remote_transport_params(client_core->native()));
      if (params) params->max_datagram_frame_size = 65535;
    });
    // The client takes larger ones once it has published the raised limit (after its next
    // turn with the library); path-size discovery lets loopback carry 1300 bytes.
    bool sent_large = false;
    for (int attempt = 0; attempt < 200 && !sent_large; ++attempt) {
      sent_large = bool(client.send_datagram(std::vector<std::uint8_t>(1300, 9)));
      if (!sent_large) {
        (void)client.send_datagram(std::vector<std::uint8_t>(8, 1));
        co_await sleep_for(20ms);
      }
    }
    EXPECT_TRUE(sent_large);
    auto why = co_await within(client.closed(), 10000ms);
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->kind, ConnectionError::Kind::ConnectionClosed) << why->text();
      EXPECT_EQ(why->code, std::uint64_t{NGTCP2_PROTOCOL_VIOLATION}) << why->text();
    }
    const auto server_why = server_side.close_error();
    EXPECT_TRUE(server_why);
    if (server_why) {
      EXPECT_EQ(server_why->kind, ConnectionError::Kind::TransportError) << server_why->text();
    }
    co_await server->close();
    // The endpoint's own operations run on its thread.
    auto closing = detail::on_strand<bool>(
        core->strand(),
        [core]() -> asio::awaitable<bool> {
          co_await core->close();
          co_return true;
        },
        false);
    co_await std::move(closing);
  });
}

// What arrives is checked here, not how late: a datagram the window held back at the start
// of the connection may wait for acknowledgements longer than the product lets it on a loaded
// machine under the sanitizers (the age rule has a test of its own).
TransportConfig patient_datagrams() {
  TransportConfig config;
  config.datagram_max_age.beyond = config.datagram_max_age.at_most = std::chrono::seconds(5);
  return config;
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
  }, patient_datagrams(), patient_datagrams());
}

// A key frame handed over at once: 200 datagrams of the tunnel's largest size (230 KB), far
// more than a fresh connection's window lets go in one round trip. What the window holds back
// waits for the acknowledgements instead of being dropped, over a path of 10 ms each way:
// right after the handshake, again at once, and after a quiet spell. Each datagram arrives
// once and whole.
asio::awaitable<std::size_t> burst_arrives(const Connection& from, const Connection& to, std::uint8_t burst) {
  constexpr std::size_t kDatagrams = 200;
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    std::vector<std::uint8_t> bytes(1157, static_cast<std::uint8_t>(i));
    bytes[0] = burst;
    EXPECT_TRUE(from.send_datagram(bytes));
  }
  std::vector<bool> seen(kDatagrams);
  std::size_t arrived = 0;
  while (arrived < kDatagrams) {
    // Generous: the burst takes a few round trips, more on a loaded machine.
    auto datagram = co_await within(to.read_datagram(), 5000ms);
    if (!datagram || !*datagram) break;
    const auto& bytes = **datagram;
    EXPECT_EQ(bytes.size(), 1157u);
    if (bytes.size() != 1157u || bytes[0] != burst) continue;
    const std::uint8_t index = bytes[1];
    EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.end(), [&](std::uint8_t b) { return b == index; }));
    EXPECT_FALSE(seen[index]) << "datagram " << int(index) << " of burst " << int(burst) << " arrived twice";
    if (!seen[index]) ++arrived;
    seen[index] = true;
  }
  co_return arrived;
}

TEST(Datagram, AKeyFrameBurstArrivesWholeOverALongerPath) {
  with_endpoints([](asio::any_io_executor ex, Endpoint client, Endpoint server) -> asio::awaitable<void> {
    LinkShape shape;
    shape.delay = 10ms;
    auto relay = UdpRelay::start(ex, {asio::ip::address_v4::loopback(), server.local_endpoint().port()}, shape);
    const EndpointAddr via_relay = addr_at(server, relay->address());  // named: see the g++ 12 note in the README
    auto pair = co_await connect_pair_at(client, server, via_relay);
    if (pair) {
      // The accepting side sends, as the gaming PC does. A machine that stalls one side for
      // longer than the path's round trips allows may still cost a datagram or two; before,
      // only what the first window held arrived (about 14 of 200 here).
      for (std::uint8_t burst = 1; burst <= 3; ++burst) {
        if (burst == 3) co_await sleep_for(1000ms);  // the quiet spell itself
        const std::size_t arrived = co_await burst_arrives(pair->server, pair->client, burst);
        EXPECT_GE(arrived, 190u) << "burst " << int(burst);
      }
      pair->client.close(0, "done");
    }
    relay->stop();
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
