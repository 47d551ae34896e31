#pragma once
// Carries the streaming host's three UDP ports across an admitted tunnel connection.
// Four tasks per connection: one per local socket sends its datagrams to the far end, one
// hands the far end's messages to the local sockets. Nothing is reported: what cannot be
// carried is dropped.
//
// Player role: the local sockets listen where the streaming client sends; the far end's
// messages go back to the last local sender of their channel.
// Host role: the local sockets are connected to the streaming host's ports.
#include <array>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection.h"
#include "runtime/task_set.h"
#include "runtime/timing.h"
#include "tunnel/fragments.h"

namespace tavrin::tunnel {

enum class RelayRole { Player, Host };

// The three local sockets, channel = position (ports P + 9, P + 10, P + 11).
using RelaySockets = std::array<std::shared_ptr<asio::ip::udp::socket>, kChannelCount>;

// Starts the four relay tasks of `connection` in `tasks`, on the connection's own thread. The
// sockets' descriptors go to the tasks: the objects passed in are left closed.
void start_forwarders(runtime::TaskSet& tasks, quic::Connection connection, RelaySockets sockets, RelayRole role,
                      const runtime::Timing& timing);

// Local to far end, for one channel: receive, cut into fragments, hand over.
asio::awaitable<void> relay_udp_to_peer(quic::Connection connection, std::shared_ptr<asio::ip::udp::socket> socket,
                                        std::uint8_t channel, std::shared_ptr<LastSenders> last_senders,
                                        std::shared_ptr<MessageIdCounter> ids, RelayRole role,
                                        runtime::Timing timing);

// Far end to local: join fragments, send each whole message on its channel's socket.
asio::awaitable<void> relay_peer_to_udp(quic::Connection connection, RelaySockets sockets,
                                        std::shared_ptr<LastSenders> last_senders, RelayRole role,
                                        runtime::Timing timing);

}  // namespace tavrin::tunnel
