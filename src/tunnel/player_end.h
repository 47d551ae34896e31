#pragma once
// The player's end of the peer tunnel: it asks the account service for a connection to
// the assigned gaming PC, has itself admitted there with the ticket, and then serves the
// gaming PC's streaming ports on 127.0.0.1: each local TCP connection travels as a
// stream of its own, the UDP ports as datagrams.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/expected.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "records/records.h"
#include "runtime/application_handle.h"
#include "runtime/semaphore.h"
#include "runtime/state.h"
#include "runtime/task_set.h"
#include "runtime/timing.h"

namespace tavrin::tunnel {

inline constexpr std::string_view kSignInMessage = "Sign in to Tavrin.";
inline constexpr std::string_view kNoAnswerMessage = "The gaming PC did not answer the secure connection.";
inline constexpr std::string_view kUnreachableMessage = "Tavrin could not reach the gaming PC.";
inline constexpr std::string_view kDeclinedMessage =
    "The gaming PC declined this connection. Close any other Tavrin stream and retry.";
inline constexpr std::string_view kPortInUseMessage =
    "A local streaming port is already in use. Close other streaming software on this device.";
inline constexpr std::string_view kClosedStreamMessage = "closed stream";
inline constexpr std::string_view kTicketTooLongMessage =
    "The connection ticket is too long to send to the gaming PC.";

// Local connections forwarded at once per loopback TCP port; more are closed at once.
inline constexpr std::size_t kLocalConnectionPermits = 12;

// The player's open tunnel. Destroying it (from any thread, without waiting) closes the
// connection with code 0, aborts its accept loops and relays, and closes its endpoint in
// the background.
class Tunnel final : public runtime::TunnelResource {
 public:
  Tunnel(quic::Endpoint endpoint, quic::Connection connection, std::unique_ptr<runtime::TaskSet> tasks,
         std::uint16_t port);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // P, the seat's GameStream port.
  std::uint16_t port() const { return port_; }
  const quic::Connection& connection() const { return *connection_; }
  // Whether the connection has not been closed (as far as the transport knows).
  bool is_open() const;

 private:
  // Optional only so that the tear-down can release them in this order.
  std::optional<quic::Endpoint> endpoint_;
  std::optional<quic::Connection> connection_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  std::uint16_t port_;
};

// Opens the tunnel for `seat` (only its port is used), or reuses the open one for the
// same port, and leaves it in `state.tunnel`. The address is 127.0.0.1 with the seat's
// port. Holds the tunnel slot throughout.
asio::awaitable<Result<asio::ip::tcp::endpoint>> connect_tunnel(runtime::ApplicationHandle app,
                                                                 runtime::Runtime& state, records::Seat seat);

// Connects `endpoint` to the gaming PC of `details` and has the connection admitted with
// its ticket.
asio::awaitable<Result<quic::Connection>> connect_peer(quic::Endpoint endpoint, records::ConnectionDetails details,
                                                       runtime::Timing timing);

// Task body: serves one loopback listener (port slot 0, 1 or 2) until it fails or is aborted.
asio::awaitable<void> accept_local_connections(asio::ip::tcp::acceptor listener, quic::Connection connection,
                                               std::uint8_t slot);

// Task body: carries one local connection over a stream of its own.
asio::awaitable<void> forward_local_connection(asio::ip::tcp::socket local, quic::Connection connection,
                                               runtime::SemaphorePermit permit, std::uint8_t slot);

// Task body: closes the endpoint and waits until it has closed.
asio::awaitable<void> close_tunnel_endpoint(quic::Endpoint endpoint);

}  // namespace tavrin::tunnel
