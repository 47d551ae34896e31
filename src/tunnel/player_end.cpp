#include "tunnel/player_end.h"

namespace tavrin::tunnel {

Tunnel::Tunnel(quic::Endpoint endpoint, quic::Connection connection, std::unique_ptr<runtime::TaskSet> tasks,
               std::uint16_t port)
    : endpoint_(std::move(endpoint)), connection_(std::move(connection)), tasks_(std::move(tasks)), port_(port) {}

Tunnel::~Tunnel() = default;

bool Tunnel::is_open() const { return !connection_.close_error(); }

asio::awaitable<Result<asio::ip::tcp::endpoint>> connect_tunnel(runtime::ApplicationHandle, runtime::Runtime&,
                                                                 records::Seat) {
  co_return fail("not built yet");
}

asio::awaitable<Result<quic::Connection>> connect_peer(quic::Endpoint, records::ConnectionDetails, runtime::Timing) {
  co_return fail("not built yet");
}

asio::awaitable<void> accept_local_connections(asio::ip::tcp::acceptor, quic::Connection, std::uint8_t) { co_return; }

asio::awaitable<void> forward_local_connection(asio::ip::tcp::socket, quic::Connection, runtime::SemaphorePermit,
                                               std::uint8_t) {
  co_return;
}

asio::awaitable<void> close_tunnel_endpoint(quic::Endpoint) { co_return; }

}  // namespace tavrin::tunnel
