// How connections end: close codes and reasons, released handles, closed endpoints, and a
// peer that vanishes without a word.
#include <gtest/gtest.h>

#include <thread>

#include "connection_test_support.h"
#include "quic/endpoint.h"
#include "fixtures/udp_relay.h"

namespace tavrin::quic {
namespace {

using namespace testing;

struct CloseCase {
  const char* name;
  bool client_closes;
  std::uint64_t code;
  std::string reason;
};

TEST(Close, CodeAndReasonReachThePeer) {
  const std::vector<CloseCase> cases = {
      {"player disconnects", true, 0, "Tavrin disconnected"},
      {"host rejects", false, 1, "Tavrin connection rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_connection([&c](Connection client, Connection server) -> asio::awaitable<void> {
      const Connection& closer = c.client_closes ? client : server;
      const Connection& peer = c.client_closes ? server : client;
      // The peer waits for a stream byte when the close comes.
      auto opened = co_await client.open_bi();
      if (!opened) co_return ADD_FAILURE();
      EXPECT_TRUE(co_await opened->send.write_all(bytes_of("x")));
      auto accepted = co_await server.accept_bi();
      if (!accepted) co_return ADD_FAILURE();
      std::array<std::uint8_t, 1> byte{};
      EXPECT_TRUE(co_await accepted->recv.read_exact(byte));
      RecvStream& waiting = c.client_closes ? accepted->recv : opened->recv;

      EXPECT_FALSE(closer.close_error());
      closer.close(c.code, c.reason);
      const auto own = closer.close_error();
      EXPECT_TRUE(own);
      if (own) {
        EXPECT_EQ(own->kind, ConnectionError::Kind::LocallyClosed);
      }

      auto read = co_await within(waiting.read_exact(byte), 10000ms);
      EXPECT_TRUE(read && !*read);
      if (read && !*read) {
        EXPECT_EQ(read->error().kind, StreamError::Kind::ConnectionLost);
      }
      auto seen = co_await within(peer.closed(), 10000ms);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(seen->code, c.code);
        EXPECT_EQ(seen->reason, c.reason);
        EXPECT_EQ(peer.close_error(), *seen);
      }
    });
  }
}

TEST(Close, AReasonTooLongForOnePacketArrivesCutShort) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    const std::string reason(3000, 'r');
    client.close(4, reason);
    auto seen = co_await within(server.closed(), 10000ms);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(seen->code, 4u);
      EXPECT_EQ(seen->reason, reason.substr(0, 1024));
    }
  });
}

TEST(Close, CloseFromAThreadOutsideTheRuntime) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    std::thread outside([client] { client.close(0, "Tavrin disconnected"); });
    outside.join();
    auto seen = co_await within(server.closed(), 10000ms);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(seen->reason, "Tavrin disconnected");
    }
  });
}

TEST(Close, ReleasingTheLastHandleClosesWithCodeZero) {
  with_endpoints([](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server);
    if (!pair) co_return;
    Connection server_side = pair->server;
    std::optional<Connection> copy = pair->client;  // a second handle, shared with a task
    auto opened = co_await copy->open_bi();
    EXPECT_TRUE(opened);
    pair.reset();
    copy.reset();
    // A stream half is a handle too: the connection stays open while it lives.
    auto early = co_await within(server_side.closed(), 300ms);
    EXPECT_FALSE(early);
    opened = Unexpected(ConnectionError{});
    auto seen = co_await within(server_side.closed(), 10000ms);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(seen->code, 0u);
      EXPECT_EQ(seen->reason, "");
    }
  });
}

TEST(Close, ClosingTheEndpointClosesItsConnections) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_config());
    auto client = Endpoint::bind(ex, client_config());
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto pair = co_await connect_pair(*client, *server);
    if (!pair) co_return;
    co_await server->close();  // returns once the closing periods are over
    EXPECT_EQ(pair->server.close_error()->kind, ConnectionError::Kind::EndpointClosed);
    auto seen = co_await within(pair->client.closed(), 10000ms);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(seen->code, 0u);
    }
    auto again = co_await within(client->connect(loopback_addr(*server), kAlpn), 500ms);
    EXPECT_FALSE(again && *again);
    co_await client->close();
  });
}

TEST(Close, AReleasedEndpointKeepsItsConnectionsGoing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_config());
    std::optional<Endpoint> client = Endpoint::bind(ex, client_config()).value();
    EXPECT_TRUE(server);
    if (!server) co_return;
    auto pair = co_await connect_pair(*client, *server);
    if (!pair) co_return;
    client.reset();  // released without an orderly close
    auto opened = co_await pair->client.open_bi();
    EXPECT_TRUE(opened);
    if (opened) {
      EXPECT_TRUE(co_await opened->send.write_all(bytes_of("still here")));
      EXPECT_TRUE(co_await opened->send.finish());
      auto accepted = co_await pair->server.accept_bi();
      EXPECT_TRUE(accepted);
      if (accepted) {
        EXPECT_EQ(co_await read_to_end(accepted->recv), "still here");
      }
    }
    // Once its last connection has ended, the released endpoint's socket closes: nothing is
    // left running when the test ends.
    pair.reset();
    co_await server->close();
  });
}

// A peer that vanishes (its machine loses power, its network goes) is noticed through the
// idle timeout; a quiet but present peer is kept by keep-alives. The product's values are
// 20 s and 5 s; the test uses 1.5 s and 0.3 s.
TEST(Close, AVanishedPeerIsNoticedAndAQuietOneIsKept) {
  TransportConfig quick;
  quick.idle_timeout = 1500ms;
  quick.keep_alive_interval = 300ms;
  with_endpoints(
      [](asio::any_io_executor ex, Endpoint client, Endpoint server) -> asio::awaitable<void> {
        auto relay = UdpRelay::start(ex, {asio::ip::address_v4::loopback(), server.local_endpoint().port()});
        EndpointAddr via_relay{server.id(), {}};
        via_relay.addrs.insert(IpAddr{relay->address()});
        using namespace asio::experimental::awaitable_operators;
        auto dial = client.connect(via_relay, kAlpn);
        auto answer = accept_one(server);
        auto [dialled, accepted] = co_await (std::move(dial) && std::move(answer));
        EXPECT_TRUE(dialled && accepted);
        if (dialled && accepted) {
          // Quiet for longer than the idle timeout: still open on both sides.
          co_await sleep_for(2000ms);
          EXPECT_FALSE(dialled->close_error());
          EXPECT_FALSE(accepted->close_error());
          relay->cut();
          auto host_sees = co_await within(accepted->closed(), 15000ms);
          auto player_sees = co_await within(dialled->closed(), 15000ms);
          EXPECT_TRUE(host_sees && player_sees);
          if (host_sees) {
            EXPECT_EQ(host_sees->kind, ConnectionError::Kind::TimedOut);
          }
          if (player_sees) {
            EXPECT_EQ(player_sees->kind, ConnectionError::Kind::TimedOut);
          }
          auto pending = co_await accepted->accept_bi();
          EXPECT_FALSE(pending);
        }
        relay->stop();
      },
      client_config(quick), server_config(quick));
}

}  // namespace
}  // namespace tavrin::quic
