#pragma once
// Tests that need one established connection between two fresh endpoints.
#include "quic_test_support.h"

namespace tavrin::quic::testing {

// Runs `body(client connection, server connection)`; closes both endpoints afterwards.
template <class Body>
void with_connection(Body body, TransportConfig client_transport = {}, TransportConfig server_transport = {}) {
  with_endpoints(
      [&body](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server);
        if (pair) {
          auto test = body(pair->client, pair->server);
          co_await std::move(test);
        }
      },
      client_config(client_transport), server_config(server_transport));
}

}  // namespace tavrin::quic::testing
