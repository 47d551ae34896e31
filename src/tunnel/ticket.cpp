#include "tunnel/ticket.h"

namespace tavrin::tunnel {

std::optional<std::string> verify_ticket(std::string_view, std::string_view, std::string_view, std::uint16_t,
                                         std::uint64_t) {
  return std::nullopt;
}

std::optional<std::uint64_t> service_time_now(const ServiceClock&, std::chrono::steady_clock::time_point) {
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> read_ticket(quic::RecvStream&, const HostKey&, quic::EndpointId,
                                                        std::uint16_t, const TimeBase&) {
  co_return std::nullopt;
}

}  // namespace tavrin::tunnel
