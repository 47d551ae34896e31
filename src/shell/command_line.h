#pragma once
// Reading the command line: `--gateway [port]` selects the headless gateway, `--help` and
// `--version` a text, anything else the desktop shell.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::shell {

inline constexpr std::uint16_t kDefaultGatewayPort = 39241;
inline constexpr std::string_view kBadGatewayPortMessage = "Enter a valid gateway port.";

struct DesktopMode {};
struct GatewayMode { std::uint16_t port; };
struct BadGatewayPort {};
// `--help` or `-h`, `--version` or `-V` as the first argument: a text on standard output
// and exit code 0, before anything else starts.
struct ShowHelp {};
struct ShowVersion {};
using StartMode = std::variant<DesktopMode, GatewayMode, BadGatewayPort, ShowHelp, ShowVersion>;

// A port text: an optional leading "+" and decimal digits, 1030..65514 so that the
// derived ports P - 5 and P + 21 stay within 1025..65535.
std::optional<std::uint16_t> parse_gateway_port(std::string_view text);

// `args` without the program path; only the first two are ever read.
StartMode read_command_line(std::span<const std::string_view> args);

// The usage of the executable `binary` (whose window is `product`'s, the host build's status
// page when `host_build`, else the player's); `host_folder` is the gateway's data folder as
// this environment resolves it, none when it cannot be had.
std::string usage_text(std::string_view binary, std::string_view product, bool host_build,
                       const std::optional<std::filesystem::path>& host_folder);
// "<product> <version>" and a line end.
std::string version_text(std::string_view product, std::string_view version);
// The engine that the player build installs, and the system it is built for, as a line:
// "Streaming engine: <archive>, built for <system>". The player build's --version and
// --help say it, so that a player learns before the download whether it runs here.
std::string pinned_engine_line();

}  // namespace tavrin::shell
