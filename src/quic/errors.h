#pragma once
// What the transport reports when a connection, a stream or a datagram fails. Every error
// carries a readable text; callers that only pass a message on use text().
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::quic {

// Why a connection ended.
struct ConnectionError {
  enum class Kind : std::uint8_t {
    ApplicationClosed,  // the peer closed it with an application code and reason
    ConnectionClosed,   // the peer closed it with a transport error (a refused handshake, ...)
    LocallyClosed,      // this side closed it
    TimedOut,           // nothing heard from the peer within the idle timeout, or no handshake
    Reset,              // the peer answered with a stateless reset
    TransportError,     // this side found the peer breaking the protocol or the handshake failing
    EndpointClosed,     // the endpoint it belonged to was closed
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // the application code, or the transport error code
  std::string reason;      // the peer's reason bytes, or a description of a local failure

  std::string text() const;
  bool operator==(const ConnectionError&) const = default;
};

// Why a stream operation failed.
struct StreamError {
  enum class Kind : std::uint8_t {
    ConnectionLost,  // the connection ended; `connection` says why
    Stopped,         // the peer no longer reads this stream (STOP_SENDING); `code` when known
    Reset,           // the peer abandoned its sending side (RESET_STREAM) with `code`
    FinishedEarly,   // the stream ended before the bytes asked for arrived
    Closed,          // this side already finished, reset or stopped it
  };

  Kind kind = Kind::Closed;
  std::optional<std::uint64_t> code;
  std::optional<ConnectionError> connection;

  std::string text() const;
  bool operator==(const StreamError&) const = default;
};

// Why a datagram was refused. A refused datagram is simply not sent.
enum class DatagramError : std::uint8_t {
  UnsupportedByPeer,  // the peer accepts no datagrams
  TooLarge,           // larger than the connection can send at present
  ConnectionLost,
};

std::string datagram_error_text(DatagramError error);

}  // namespace tavrin::quic
