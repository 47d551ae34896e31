#pragma once
// The connection ticket: a signed text that admits one player's connection to the
// gaming PC for a short while. The account service issues it; the host checks it here.
//
//   tavrin-1|<gateway port>|<expiry, Unix seconds>|<player's endpoint id, lower-case hex>|<36-byte id>|<HMAC-SHA256 hex>
//
// The signature covers everything before the last "|", keyed with the host key.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quic/connection.h"
#include "quic/endpoint_addr.h"

namespace tavrin::tunnel {

// The host credential text as the gateway holds it: the bearer credential of its
// account-service requests and the key of the ticket check. Shared read-only.
using HostKey = std::string;

inline constexpr std::size_t kTicketIdLength = 36;
// How far ahead of the service's clock an acceptable ticket may expire.
inline constexpr std::uint64_t kMaxTicketLifetimeSeconds = 65;
// A service clock learnt this long ago or longer is no longer trusted.
inline constexpr std::chrono::seconds kTimeBaseLifetime{46};

// The account service's clock as learnt at the gateway's last successful registration.
struct ServiceClock {
  std::chrono::steady_clock::time_point instant;  // when the answer was processed
  std::uint64_t server_time = 0;                  // the answer's serverTime, Unix seconds
};

// Empty until the first successful registration; then replaced by each later one.
// Shared by the gateway (writer) and every connection handler (readers).
class TimeBase {
 public:
  void set(ServiceClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
  }
  std::optional<ServiceClock> get() const {
    std::lock_guard lock(mutex_);
    return clock_;
  }

  // The instant that ticket checks take as now: the steady clock's, unless a test fixed
  // one, so that how long a check waits for the ticket cannot age the learnt clock.
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return fixed_now_ ? *fixed_now_ : std::chrono::steady_clock::now();
  }
  void fix_now(std::optional<std::chrono::steady_clock::time_point> instant) {
    std::lock_guard lock(mutex_);
    fixed_now_ = instant;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ServiceClock> clock_;
  std::optional<std::chrono::steady_clock::time_point> fixed_now_;
};

// The ticket id when `ticket` is signed with `key`, names `gateway_port` and `peer_id`,
// expires after `now` and at most 65 s after it, and is otherwise well formed; nothing
// for any refusal. Pure.
std::optional<std::string> verify_ticket(std::string_view ticket, std::string_view key, std::string_view peer_id,
                                         std::uint16_t gateway_port, std::uint64_t now);

// The service's time now by `clock`: its server time plus the whole seconds since it was
// learnt; nothing when it was learnt 46 s ago or longer.
std::optional<std::uint64_t> service_time_now(const ServiceClock& clock,
                                              std::chrono::steady_clock::time_point now);

// Reads the ticket frame (two length bytes, big-endian, then the text) from the first
// stream and checks it against the connecting endpoint's id, the gateway port and the
// service clock. Nothing for a refusal of any kind. The caller bounds it with a deadline.
asio::awaitable<std::optional<std::string>> read_ticket(quic::RecvStream& stream, const HostKey& key,
                                                        quic::EndpointId peer, std::uint16_t gateway_port,
                                                        const TimeBase& time_base);

}  // namespace tavrin::tunnel
