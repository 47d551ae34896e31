#pragma once
// The gaming PC's end of the peer tunnel: one handler per incoming connection attempt
// completes the handshake, checks the player's ticket, admits one player at a time and
// then forwards each of the player's streams to a local TCP port and the datagrams to
// the local UDP ports, until the connection ends.
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "runtime/semaphore.h"
#include "runtime/timing.h"
#include "tunnel/ticket.h"
#include "tunnel/used_tickets.h"

namespace tavrin::tunnel {

// Streams one admitted connection forwards at once; a further one is dropped at once.
inline constexpr std::size_t kStreamPermits = 16;

inline constexpr std::string_view kInvalidTicketMessage = "Invalid Tavrin connection ticket.";
inline constexpr std::string_view kAlreadyConnectedMessage = "This desktop is already connected.";
inline constexpr std::string_view kTicketUsedMessage = "Connection ticket was already used.";

std::string_view already_connected_error();

// Serves one incoming attempt to its end. `handler_permit` is held for the handler's
// whole life; `player_slot` (one permit, shared by every handler of the gateway) is held
// while a player is admitted. Refusals close the connection with code 1 and are not
// reported. Every duration comes from `timing`; `port` is the gateway port P.
asio::awaitable<void> handle_host_connection(quic::Incoming incoming, runtime::SemaphorePermit handler_permit,
                                             std::shared_ptr<const HostKey> host_key, runtime::Semaphore player_slot,
                                             std::shared_ptr<UsedTicketQueue> used_tickets,
                                             std::shared_ptr<const TimeBase> time_base, std::uint16_t port,
                                             runtime::Timing timing);

// Forwards one stream: reads its port-slot byte, connects to 127.0.0.1 at that slot's
// port and copies both ways until both directions have ended or one fails.
asio::awaitable<void> forward_host_stream(quic::SendStream send, quic::RecvStream recv, std::uint16_t port,
                                          runtime::SemaphorePermit stream_permit, runtime::Timing timing);

}  // namespace tavrin::tunnel
