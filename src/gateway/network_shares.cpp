#include "gateway/network_shares.h"

#include <algorithm>
#include <cstdint>

namespace tavrin::gateway {
namespace {

using Bytes = asio::ip::address_v6::bytes_type;

asio::ip::address_v4 v4_at(const Bytes& bytes, std::size_t first, std::uint8_t mask = 0) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
      static_cast<std::uint8_t>(bytes[first] ^ mask), static_cast<std::uint8_t>(bytes[first + 1] ^ mask),
      static_cast<std::uint8_t>(bytes[first + 2] ^ mask), static_cast<std::uint8_t>(bytes[first + 3] ^ mask)});
}

bool starts_with(const Bytes& bytes, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The IPv4 address that an IPv6 address of a form made to carry one stands for; nothing for
// any other IPv6 address. Each of these forms hands its holder a whole IPv6 range (6to4 a
// /48 per IPv4 address) or hands many holders one /64 (every client of a NAT64 translator,
// of one Teredo server, every IPv4-compatible address), so its /64 says nothing about who
// sent it; the IPv4 address does, as it is where the answers go.
std::optional<asio::ip::address_v4> carried_v4(const asio::ip::address_v6& v6) {
  const Bytes bytes = v6.to_bytes();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // 6to4, 2002::/16: the site's IPv4 address follows the prefix (bits 16 to 47).
  if (starts_with(bytes, {0x20, 0x02})) return v4_at(bytes, 2);
  // Teredo, 2001:0::/32: the client's public IPv4 address (where its NAT receives for it)
  // is the last 32 bits, inverted. The /64 is the prefix and the Teredo server's address:
  // the client picks the server, and every client of a server shares it.
  if (starts_with(bytes, {0x20, 0x01, 0x00, 0x00})) return v4_at(bytes, 12, 0xff);
  // NAT64 by the well-known prefix, 64:ff9b::/96: the IPv4 host the translator speaks for.
  if (starts_with(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return v4_at(bytes, 12);
  // IPv4-compatible, ::a.b.c.d (not the unspecified address or the loopback ::1).
  if (starts_with(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) && !v6.is_unspecified() && !v6.is_loopback()) {
    return v4_at(bytes, 12);
  }
  return std::nullopt;
}

}  // namespace

asio::ip::address share_key(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (const auto v4 = carried_v4(v6)) return *v4;
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::optional<std::shared_ptr<void>> NetworkShares::take(const asio::ip::address& address) {
  const auto key = share_key(address);
  std::lock_guard lock(mutex_);
  auto& held = held_[key];
  if (held >= kPerNetwork) return std::nullopt;
  ++held;
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), key](void*) {
    std::lock_guard lock(self->mutex_);
    if (auto it = self->held_.find(key); it != self->held_.end() && --it->second == 0) self->held_.erase(it);
  });
}

bool NetworkShares::holds_or_awaits(const asio::ip::address& address, std::span<const asio::ip::address> unanswered) {
  const auto key = share_key(address);
  const bool awaits = std::any_of(unanswered.begin(), unanswered.end(),
                                  [&](const asio::ip::address& other) { return share_key(other) == key; });
  if (awaits) return true;
  std::lock_guard lock(mutex_);
  return held_.contains(key);
}

}  // namespace tavrin::gateway
