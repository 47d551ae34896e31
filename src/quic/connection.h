#pragma once
// An established, mutually authenticated peer-to-peer connection and its streams.
//
// Handles: a Connection may be copied freely and used from any task or thread; the connection
// stays open while any copy of it, or any stream half of it, exists, and is closed with
// code 0 and an empty reason once the last one is released. A SendStream or RecvStream
// belongs to one task at a time (it can be moved); releasing a SendStream finishes it,
// releasing a RecvStream that has not reached its end stops it with code 0.
//
// Every operation that waits is an asio::awaitable that may be raced against a deadline:
// cancelling it leaves the connection usable (bytes a cancelled read had already taken are
// lost with it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/expected.h"
#include "quic/endpoint_addr.h"
#include "quic/errors.h"

namespace tavrin::quic {

namespace detail {
class ConnectionCore;
struct ConnectionLease;
struct StreamState;
}  // namespace detail

class SendStream {
 public:
  SendStream(std::shared_ptr<detail::ConnectionLease> lease, std::shared_ptr<detail::StreamState> state);
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::int64_t id() const;
  // Returns once all of `bytes` is queued for sending; waits while too much is unacknowledged.
  asio::awaitable<Expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes);
  // Ends the stream after what was written. Fails (Closed) when already finished or reset;
  // succeeds at once when the peer has stopped reading it (stopped() tells that apart).
  asio::awaitable<Expected<void, StreamError>> finish();
  // Abandons the stream at once; the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  // Waits until the peer has taken everything (nothing) or stopped reading (its code).
  asio::awaitable<Expected<std::optional<std::uint64_t>, StreamError>> stopped();

 private:
  void release();
  std::shared_ptr<detail::ConnectionLease> lease_;
  std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
 public:
  RecvStream(std::shared_ptr<detail::ConnectionLease> lease, std::shared_ptr<detail::StreamState> state);
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const;
  // Reads what has arrived, at least one byte, into `out` (which must not be empty);
  // 0 means the stream has ended.
  asio::awaitable<Expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> out);
  // Fills all of `out`; FinishedEarly when the stream ends first.
  asio::awaitable<Expected<void, StreamError>> read_exact(std::span<std::uint8_t> out);
  // Tells the peer to stop sending, with `code`; what arrives afterwards is dropped.
  void stop(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::ConnectionLease> lease_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionLease> lease);

  // Opens a bidirectional stream; waits while the peer allows no more streams.
  asio::awaitable<Expected<BiStream, ConnectionError>> open_bi() const;
  // The next stream the peer opened; fails once the connection has closed.
  asio::awaitable<Expected<BiStream, ConnectionError>> accept_bi() const;

  // Hands a datagram over without waiting. Datagrams may be lost or reordered; when the
  // connection cannot keep up, a datagram that finds too many waiting is dropped at once.
  Expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> bytes) const;
  // The next datagram from the peer; fails once the connection has closed.
  asio::awaitable<Expected<std::vector<std::uint8_t>, ConnectionError>> read_datagram() const;
  // A datagram from the peer that has already arrived, without waiting; nothing when none has
  // (or the connection has closed: read_datagram tells why). A reader that found one waiting
  // takes the others that came with it this way, without a turn of the runtime for each.
  std::optional<std::vector<std::uint8_t>> take_datagram() const;
  // The largest datagram send_datagram takes at present; nothing when the peer accepts none.
  std::optional<std::size_t> max_datagram_size() const;

  // Lifts the guard of a connection accepted under TransportConfig::guard_until_admitted:
  // from now on the peer's datagrams are taken and its streams get their full windows.
  // Does nothing on any other connection.
  void admit() const;

  // Closes the connection at once with an application code and reason bytes (the peer gets
  // at most the first 1024 of them). Callable from any thread, also one outside the runtime.
  void close(std::uint64_t code, std::string_view reason) const;
  // The error that closed the connection; nothing while it is open.
  std::optional<ConnectionError> close_error() const;
  // Waits until the connection has closed and tells why.
  asio::awaitable<ConnectionError> closed() const;

  // The peer's authenticated 32-byte key.
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  asio::ip::udp::endpoint remote_address() const;

  // The executor of the thread the connection lives on. Work run there reaches the connection
  // without a hand-off between threads (a busy relay belongs there).
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<detail::ConnectionLease> lease_;
};

}  // namespace tavrin::quic
