#include "shell/command_line.h"

namespace tavrin::shell {

std::optional<std::uint16_t> parse_gateway_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // leading zeros never get here
  }
  // (value + 21) mod 65536 > 1050 accepts exactly 1030..65514.
  if (static_cast<std::uint16_t>(value + 21) <= 1050) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

StartMode read_command_line(std::span<const std::string_view> args) {
  if (args.empty() || args[0] != "--gateway") return DesktopMode{};
  if (args.size() < 2) return GatewayMode{kDefaultGatewayPort};
  if (auto port = parse_gateway_port(args[1])) return GatewayMode{*port};
  return BadGatewayPort{};
}

}  // namespace tavrin::shell
