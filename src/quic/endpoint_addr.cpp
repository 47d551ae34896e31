/*
 * Converts endpoint ids and direct UDP addresses between their binary and text forms. Ids print as
 * 64 lower-case hex digits and parse from that or from 52 base32 characters; addresses print as
 * host:port with IPv6 hosts bracketed and parse back only in that shape. Each parser returns
 * nothing on malformed input, never a partial value.
 */
#include "quic/endpoint_addr.h"

#include <system_error>

namespace tavrin::quic {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not the id's form
}

int base32_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool parse_port(std::string_view text, unsigned short& port) {
  // Five digits cap the sum at 99999, so it cannot overflow before the 65535 check; leading zeros
  // pass, "00080" giving 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

}  // namespace

std::string endpoint_id_text(const EndpointId& id) {
  std::string text;
  text.reserve(64);
  for (std::uint8_t b : id) {
    // High nibble first: byte 0xA7 becomes "a7".
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0xF]);
  }
  return text;
}

std::optional<EndpointId> parse_endpoint_id(std::string_view text) {
  EndpointId id{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
  }
  if (text.size() == 52) {
    // 52 characters carry 260 bits: 256 of key and 4 that must be zero.
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : text) {
      int v = base32_value(c);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      // Each full byte takes the top 8 buffered bits: after two characters bits is 10, one byte is
      // emitted and 2 bits stay for the next.
      if (bits >= 8) {
        bits -= 8;
        if (out == id.size()) return std::nullopt;
        id[out++] = static_cast<std::uint8_t>(buffer >> bits);
        buffer &= (1u << bits) - 1;
      }
    }
    // After 52 characters the 4 leftover bits must all be zero.
    if (out != id.size() || buffer != 0) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

std::string ip_addr_text(const IpAddr& addr) {
  const auto& ip = addr.endpoint.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(addr.endpoint.port());
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:5", close is 4, so host is "::1" and port "5".
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // A bare IPv6 host such as "::1:5" is rejected; it needs brackets.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned short port = 0;
  if (!parse_port(port_text, port)) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || (text.front() == '[') != ip.is_v6()) return std::nullopt;
  return IpAddr{asio::ip::udp::endpoint(ip, port)};
}

}  // namespace tavrin::quic
