// What an accepting endpoint holds back from a peer it does not yet trust: a connection
// accepted under guard_until_admitted, and attempts that must first prove their address.
#include <gtest/gtest.h>

#include <atomic>

#include "connection_test_support.h"
#include "quic/endpoint.h"

namespace tavrin::quic {
namespace {

using namespace testing;

TransportConfig guarded() {
  TransportConfig config;
  config.guard_until_admitted = true;
  return config;
}

// Until admitted the peer's datagrams are dropped unread, it may open only a few streams and
// send only a little on them; admit() lets everything through at full size. Whether the
// server has taken a stream's bytes shows without reading them: the client's stopped()
// waits until every byte is acknowledged, and only bytes within the window are.
TEST(AdmissionGuard, HoldsDatagramsAndStreamsBackUntilAdmitted) {
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        const auto payload = bytes_of("before admission");
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.send_datagram(payload));
        auto early = co_await within(server.read_datagram(), 300ms);
        EXPECT_FALSE(early) << "a datagram was kept before admission";

        // A few streams, and then the peer must wait.
        std::vector<BiStream> streams;
        for (int i = 0; i < 4; ++i) {
          auto opened = co_await within(client.open_bi(), 5000ms);
          EXPECT_TRUE(opened && *opened);
          if (opened && *opened) streams.push_back(std::move(**opened));
        }
        if (streams.size() != 4) co_return;
        auto fifth = client.open_bi();
        auto blocked = co_await within(std::move(fifth), 300ms);
        EXPECT_FALSE(blocked) << "a fifth stream opened before admission";

        // 100 KiB on an early stream: more than the guard lets through unread.
        const std::string hundred_k(100 * 1024, 'e');
        const bool written_early = co_await write_text(streams[0].send, hundred_k);
        EXPECT_TRUE(written_early);
        auto finished_early = co_await streams[0].send.finish();
        EXPECT_TRUE(finished_early);
        auto taken_early = co_await within(streams[0].send.stopped(), 500ms);
        EXPECT_FALSE(taken_early) << "100 KiB were taken before admission";

        server.admit();
        // The early stream's window opens too.
        auto taken_after = co_await within(streams[0].send.stopped(), 10000ms);
        EXPECT_TRUE(taken_after && *taken_after);
        // More streams may be opened.
        auto opened = co_await within(client.open_bi(), 5000ms);
        EXPECT_TRUE(opened && *opened);
        // Datagrams now arrive (a few copies: they may be lost).
        bool arrived = false;
        for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
          EXPECT_TRUE(client.send_datagram(payload));
          auto read = co_await within(server.read_datagram(), 300ms);
          arrived = read && *read && **read == payload;
        }
        EXPECT_TRUE(arrived);
        // A stream opened after admission gets the full window: 512 KiB are taken unread.
        if (opened && *opened) {
          const std::string half_mega(512 * 1024, 'x');
          const bool written = co_await write_text((*opened)->send, half_mega);
          EXPECT_TRUE(written);
          auto finished = co_await (*opened)->send.finish();
          EXPECT_TRUE(finished);
          auto taken = co_await within((*opened)->send.stopped(), 10000ms);
          EXPECT_TRUE(taken && *taken) << "a stream opened after admission kept a small window";
        }
      },
      TransportConfig{}, guarded());
}

// A connection that is not guarded takes datagrams from the start, and admit() changes
// nothing on it.
TEST(AdmissionGuard, AnUnguardedConnectionTakesDatagramsAtOnce) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    client.admit();
    bool arrived = false;
    const auto payload = bytes_of("no guard");
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
      EXPECT_TRUE(client.send_datagram(payload));
      auto read = co_await within(server.read_datagram(), 300ms);
      arrived = read && *read && **read == payload;
    }
    EXPECT_TRUE(arrived);
  });
}

// While validation is needed, an attempt is answered with a Retry; the dialling endpoint
// follows it and the connection is made as usual. The endpoint asks about every new
// attempt, and no more once it has stopped needing it.
TEST(AddressValidation, ADiallerFollowsTheRetryAndIsAccepted) {
  with_endpoints([](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto needed = std::make_shared<std::atomic<bool>>(true);
    server.validate_addresses_when([asked, needed](std::size_t waiting) {
      EXPECT_EQ(waiting, 0u);  // one attempt at a time here
      ++*asked;
      return needed->load();
    });
    for (bool validate : {true, false}) {
      *needed = validate;
      const int asked_before = *asked;
      auto pair = co_await connect_pair(client, server);
      EXPECT_TRUE(pair) << "validation " << validate;
      if (!pair) co_return;
      // An attempt that came back with its token is not asked about again.
      EXPECT_EQ(*asked - asked_before, 1) << "validation " << validate;
      EXPECT_EQ(pair->server.remote_id(), client.id());
      auto opened = co_await pair->client.open_bi();
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      const bool written = co_await write_text(opened->send, "after the retry");
      EXPECT_TRUE(written);
      auto finished = co_await opened->send.finish();
      EXPECT_TRUE(finished);
      auto accepted = co_await pair->server.accept_bi();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      const std::string received = co_await read_to_end(accepted->recv);
      EXPECT_EQ(received, "after the retry");
    }
  });
}

}  // namespace
}  // namespace tavrin::quic
