#pragma once
// Reading the command line: `--gateway [port]` selects the headless gateway, anything
// else the desktop shell.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace tavrin::shell {

inline constexpr std::uint16_t kDefaultGatewayPort = 39241;
inline constexpr std::string_view kBadGatewayPortMessage = "Enter a valid gateway port.";

struct DesktopMode {};
struct GatewayMode { std::uint16_t port; };
struct BadGatewayPort {};
using StartMode = std::variant<DesktopMode, GatewayMode, BadGatewayPort>;

// A port text: an optional leading "+" and decimal digits, 1030..65514 so that the
// derived ports P - 5 and P + 21 stay within 1025..65535.
std::optional<std::uint16_t> parse_gateway_port(std::string_view text);

// `args` without the program path; only the first two are ever read.
StartMode read_command_line(std::span<const std::string_view> args);

}  // namespace tavrin::shell
