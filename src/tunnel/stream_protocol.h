#pragma once
// What both ends of the peer tunnel agree on: the application protocol name, the port
// slots of the streams, the datagram channels and the close codes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::tunnel {

// The one application protocol name of a tunnel connection.
inline constexpr std::string_view kStreamAlpn = "tavrin/stream/1";
// A new byte string holding kStreamAlpn (what the gateway's endpoint accepts).
std::string build_stream_alpn();

// The largest ticket frame the host reads; a longer one refuses the connection unread.
inline constexpr std::size_t kMaxTicketFrame = 384;
// The host's one answer byte on the first stream: admitted.
inline constexpr std::uint8_t kAdmittedByte = 0x01;

// Close codes and reasons of the whole connection.
inline constexpr std::uint64_t kDisconnectedCode = 0;
inline constexpr std::string_view kDisconnectedReason = "Tavrin disconnected";
inline constexpr std::uint64_t kRejectedCode = 1;
inline constexpr std::string_view kRejectedReason = "Tavrin connection rejected";

// The TCP ports of a stream's port slot (0, 1, 2), as offsets from the port base P in
// 16-bit arithmetic.
inline constexpr std::array<std::uint16_t, 3> kTcpPortOffsets = {0, static_cast<std::uint16_t>(-5), 21};
// The UDP ports of datagram channels 0, 1, 2, as offsets from P.
inline constexpr std::array<std::uint16_t, 3> kUdpPortOffsets = {9, 10, 11};

inline constexpr std::uint16_t tcp_port(std::uint16_t base, std::size_t slot) {
  return static_cast<std::uint16_t>(base + kTcpPortOffsets[slot]);
}
inline constexpr std::uint16_t udp_port(std::uint16_t base, std::size_t channel) {
  return static_cast<std::uint16_t>(base + kUdpPortOffsets[channel]);
}

}  // namespace tavrin::tunnel
