/*
 * Converts IPv4 addresses between four octets and dotted-decimal text. The parser accepts only the
 * strict form that the header spells out.
 */
#include "records/ipv4.h"

namespace tavrin::records {

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4Address address{};
  std::size_t i = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // A fourth digit fails at once, which also keeps value below 1000.
      if (i - start == 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // For example, "256" fails on value, "01" fails on its leading zero, and the empty octet in
    // "1..2.3" fails on digits.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[octet] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string ipv4_text(const Ipv4Address& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i) text.push_back('.');
    // to_string takes the octet as a number, so 7 becomes "7", not a control character.
    text += std::to_string(address[i]);
  }
  return text;
}

}  // namespace tavrin::records
