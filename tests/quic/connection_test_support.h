#pragma once
// Tests that need one established connection between two fresh endpoints.
#include "quic_test_support.h"

namespace tavrin::quic::testing {

// Runs `body(client connection, server connection)`; closes both endpoints afterwards.
template <class Body>
void with_connection(Body body, TransportConfig client_transport = {}, TransportConfig server_transport = {}) {
  run([&body, client_transport, server_transport](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, server_config(server_transport));
    auto client = Endpoint::bind(ex, client_config(client_transport));
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto pair = co_await connect_pair(*client, *server);
    if (pair) {
      auto test = body(pair->client, pair->server);
      co_await std::move(test);
    }
    pair.reset();
    co_await client->close();
    co_await server->close();
  });
}

}  // namespace tavrin::quic::testing
