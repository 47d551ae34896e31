#include "tunnel/datagram_relay.h"

namespace tavrin::tunnel {

void start_forwarders(runtime::TaskSet&, quic::Connection, RelaySockets, RelayRole, const runtime::Timing&) {}

asio::awaitable<void> relay_udp_to_peer(quic::Connection, std::shared_ptr<asio::ip::udp::socket>, std::uint8_t,
                                        std::shared_ptr<LastSenders>, std::shared_ptr<MessageIdCounter>, RelayRole,
                                        runtime::Timing) {
  co_return;
}

asio::awaitable<void> relay_peer_to_udp(quic::Connection, RelaySockets, std::shared_ptr<LastSenders>, RelayRole,
                                        runtime::Timing) {
  co_return;
}

}  // namespace tavrin::tunnel
