#pragma once
// The gateway's handler permits, shared out by network: no one network parks every handler,
// and a network that already holds a permit must prove its address before it takes another.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <asio/ip/address.hpp>

namespace tavrin::gateway {

// The network an address counts for. An IPv4 address is a network of its own: a household
// is usually one public IPv4 address. An IPv6 address counts for its /64, the least a
// subscriber is given, inside which it may pick any number of addresses; its interface half
// (and any scope) is cleared. An IPv6 address of a form that carries an IPv4 address is that
// IPv4 address: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d, but not :: or ::1),
// 6to4 (2002::/16, the site's address in bits 16 to 47), NAT64 by the well-known prefix
// (64:ff9b::/96) and Teredo (2001:0::/32, the client's public address, inverted, in the last
// 32 bits).
asio::ip::address share_key(const asio::ip::address& address);

class NetworkShares : public std::enable_shared_from_this<NetworkShares> {
 public:
  // Handler permits one network may hold at once: four networks are needed to hold all twelve.
  static constexpr std::size_t kPerNetwork = 3;

  // One hold for the network of `address` until the returned token is dropped; nothing when
  // that network holds its share. The token keeps the table alive (handlers may outlive the
  // gateway's loop).
  std::optional<std::shared_ptr<void>> take(const asio::ip::address& address);

  // Whether the network of `address` holds a permit now, or is the network of one of
  // `unanswered` (attempts that may take one soon).
  bool holds_or_awaits(const asio::ip::address& address, std::span<const asio::ip::address> unanswered);

 private:
  std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> held_;
};

}  // namespace tavrin::gateway
