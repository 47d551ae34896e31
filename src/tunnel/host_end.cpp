#include "tunnel/host_end.h"

namespace tavrin::tunnel {

std::string_view already_connected_error() { return kAlreadyConnectedMessage; }

asio::awaitable<void> handle_host_connection(quic::Incoming, runtime::SemaphorePermit, std::shared_ptr<const HostKey>,
                                             runtime::Semaphore, std::shared_ptr<UsedTicketQueue>,
                                             std::shared_ptr<const TimeBase>, std::uint16_t, runtime::Timing) {
  co_return;
}

asio::awaitable<void> forward_host_stream(quic::SendStream, quic::RecvStream, std::uint16_t, runtime::SemaphorePermit,
                                          runtime::Timing) {
  co_return;
}

}  // namespace tavrin::tunnel
