#pragma once
// An endpoint of the peer-to-peer transport: its 32-byte public key (the endpoint id)
// and the addresses it may be reached at. This is the record the account service hands
// a player and the gateway publishes; the JSON form lives with the other records.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/udp.hpp>

namespace tavrin::quic {

using EndpointId = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string endpoint_id_text(const EndpointId& id);
// Exactly 64 lower-case hexadecimal digits, or 52 characters of unpadded base32
// (RFC 4648 alphabet) in either letter case.
std::optional<EndpointId> parse_endpoint_id(std::string_view text);

// A relay server, by URL. Read and kept, never dialled: there is no relay service.
struct RelayAddr {
  std::string url;
  auto operator<=>(const RelayAddr&) const = default;
};

// A direct UDP address: "1.2.3.4:5" or "[::1]:5".
struct IpAddr {
  asio::ip::udp::endpoint endpoint;
  bool operator==(const IpAddr&) const = default;
  bool operator<(const IpAddr& other) const { return endpoint < other.endpoint; }
};
std::string ip_addr_text(const IpAddr& addr);
std::optional<IpAddr> parse_ip_addr(std::string_view text);

// An address kind of the transport's own: an id and opaque data, kept as given.
struct CustomAddr {
  std::uint64_t id = 0;
  std::string data;
  auto operator<=>(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayAddr, IpAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id{};
  std::set<TransportAddr> addrs;
  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace tavrin::quic
