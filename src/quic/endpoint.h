#pragma once
// A peer-to-peer QUIC endpoint: a fresh Ed25519 identity (never stored) on one UDP socket.
// It dials other endpoints by their address record and, when it accepts application protocol
// names, answers the attempts of others. Connections are mutually authenticated: the dialler
// pins the peer's key to the id it dialled and shows its own; the accepting side requires a
// key and exposes it as the connection's remote id.
//
// Handles: an Endpoint may be copied and used from any task or thread. Releasing the last
// handle stops accepting; the socket stays open until its last connection has ended. close()
// ends everything in order and waits for it.
//
// Only direct ("Ip") addresses are dialled: a "Relay" or "Custom" entry of a peer's record is
// kept but not used, as there is no relay service.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/expected.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/endpoint_addr.h"

namespace tavrin::quic {

namespace detail {
class EndpointCore;
struct EndpointLease;
struct PendingIncoming;
}  // namespace detail

// An incoming connection attempt, not yet answered. Releasing it unanswered declines it.
class Incoming {
 public:
  Incoming(std::shared_ptr<detail::EndpointCore> endpoint, std::shared_ptr<detail::PendingIncoming> pending);
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Completes the handshake (bound it with a deadline). Answers the attempt: a second call
  // fails.
  asio::awaitable<Result<Connection>> accept();
  // Drops the attempt without sending anything back. Nothing of it is remembered: the Initial
  // its client repeats comes back from accept() as a new attempt.
  void decline();
  // The taker has given this attempt a place of its own (a handler's permit, say) that its
  // address-validation rule counts already: the attempt no longer counts among the
  // unanswered ones that the rule is told of, so it is not counted twice until accept().
  void note_held();
  asio::ip::udp::endpoint remote_address() const;

 private:
  std::shared_ptr<detail::EndpointCore> endpoint_;
  std::shared_ptr<detail::PendingIncoming> pending_;
};

class Endpoint {
 public:
  // Makes the identity and binds the socket. Fails with a readable text, also for settings
  // whose admission guard gives more than an unguarded connection. The endpoint, its
  // connections and its socket then run on a thread of their own (not on `executor`); every
  // operation's result comes back on the executor of the task that awaits it.
  static Result<Endpoint> bind(asio::any_io_executor executor, EndpointConfig config = {});

  const EndpointId& id() const;
  // The endpoint's address record now: its id and the loopback and interface addresses with
  // the bound port.
  EndpointAddr addr() const;
  // The address and port the socket is bound to.
  asio::ip::udp::endpoint local_endpoint() const;
  // Returns once the endpoint is reachable. Direct addresses are known as soon as the socket
  // is bound, so this does not wait; callers still bound it with their deadline.
  asio::awaitable<void> wait_online() const;

  // The next incoming attempt; nothing once the endpoint is closed or released.
  asio::awaitable<std::optional<Incoming>> accept() const;
  // When `needed(from, unanswered)` holds for a new attempt (it is asked on the endpoint's
  // thread for every attempt without a token, with its source address and those of the
  // attempts not yet answered: waiting for accept(), or handed out by it and neither accepted
  // nor declined yet), the attempt must first prove that it receives at its address: it gets a
  // QUIC Retry and is handed out by accept() only once it comes back with the Retry's token.
  // Otherwise attempts keep their single round trip. A dialling endpoint follows a Retry by
  // itself. Addresses are in their plain form (an IPv4-mapped address as IPv4).
  using ValidationRule =
      std::function<bool(const asio::ip::address& from, std::span<const asio::ip::address> unanswered)>;
  void validate_addresses_when(ValidationRule needed) const;
  // Dials the peer's direct addresses with one application protocol name, up to a confirmed
  // handshake (bound it with a deadline). Fails with a readable text.
  // Pass a named record: g++ 12 destroys an aggregate temporary (EndpointAddr{...}) written
  // inside a co_await expression twice.
  asio::awaitable<Result<Connection>> connect(EndpointAddr peer, std::string alpn) const;
  // Stops accepting, closes every connection with code 0 and an empty reason, waits for their
  // closing periods to end and closes the socket.
  asio::awaitable<void> close() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointLease> lease);
  std::shared_ptr<detail::EndpointLease> lease_;
};

}  // namespace tavrin::quic
