/*
 * Runs the two directions of one forwarded connection side by side with asio's awaitable &&
 * operator, each with its own 8192-byte buffer: tunnel stream to TCP socket, and TCP socket to
 * tunnel stream. A direction that reaches the end of its input returns quietly. A direction that
 * fails throws, so the operator cancels its partner. copy_both_ways catches that throw, so a
 * caller only ever sees the coroutine return.
 */
#include "tunnel/stream_copy.h"

#include <array>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tavrin::tunnel {

namespace {

// A failed direction ends the copy; the other direction is cancelled with it.
[[noreturn]] void stop_copy() { throw std::system_error(asio::error::operation_aborted); }

asio::awaitable<void> stream_to_tcp(quic::RecvStream& recv, asio::ip::tcp::socket& tcp) {
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  for (;;) {
    // A read of zero bytes means the far end finished its stream.
    auto read = co_await recv.read_some(buffer);
    if (!read) stop_copy();
    if (*read == 0) {
      std::error_code ignored;
      // A failed shutdown is ignored; this direction still counts as finished.
      tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [error, written] =
        co_await asio::async_write(tcp, asio::buffer(buffer.data(), *read), asio::experimental::as_tuple(asio::use_awaitable));
    if (error) stop_copy();
  }
}

asio::awaitable<void> tcp_to_stream(asio::ip::tcp::socket& tcp, quic::SendStream& send) {
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  for (;;) {
    auto [error, read] = co_await tcp.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    // End of the TCP data finishes the stream, so the far side reads zero bytes.
    if (error == asio::error::eof) {
      auto finished = co_await send.finish();
      if (!finished) stop_copy();
      co_return;
    }
    if (error) stop_copy();
    auto written = co_await send.write_all(std::span(buffer.data(), read));
    if (!written) stop_copy();
  }
}

}  // namespace

asio::awaitable<void> copy_both_ways(quic::SendStream& send, quic::RecvStream& recv, asio::ip::tcp::socket& tcp) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // && waits for both directions; if one throws, the other is cancelled and the exception
    // arrives here.
    co_await (stream_to_tcp(recv, tcp) && tcp_to_stream(tcp, send));
  } catch (const std::system_error&) {
    // One direction failed, or the task was aborted: the caller ends the forwarding.
  }
}

}  // namespace tavrin::tunnel
