#pragma once
// The two-way copy between a tunnel stream and a local TCP connection that both ends run
// for every forwarded connection.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quic/connection.h"

namespace tavrin::tunnel {

// Bytes of one direction's buffer.
inline constexpr std::size_t kCopyBufferSize = 8192;

// Copies both ways until both directions have reached the end of their input, or one of
// them fails (the other is then abandoned). The end of the stream's data shuts down the
// TCP connection's sending side; the end of the TCP connection's data finishes the
// stream. Reports nothing: the caller closes and drops what it holds afterwards.
asio::awaitable<void> copy_both_ways(quic::SendStream& send, quic::RecvStream& recv, asio::ip::tcp::socket& tcp);

}  // namespace tavrin::tunnel
