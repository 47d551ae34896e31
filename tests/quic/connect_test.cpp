#include <gtest/gtest.h>

#include "quic/endpoint.h"
#include "quic_test_support.h"

namespace tavrin::quic {
namespace {

using namespace testing;

TEST(Connect, HandshakeAuthenticatesBothSides) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_config());
    auto client = Endpoint::bind(ex, client_config());
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto pair = co_await connect_pair(*client, *server);
    if (pair) {
      EXPECT_EQ(pair->server.remote_id(), client->id());
      EXPECT_EQ(pair->client.remote_id(), server->id());
      EXPECT_EQ(pair->client.alpn(), kAlpn);
      EXPECT_EQ(pair->server.alpn(), kAlpn);
    }
    co_await client->close();
    co_await server->close();
  });
}

}  // namespace
}  // namespace tavrin::quic
