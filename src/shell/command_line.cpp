/*
 * Turns the arguments after the program path into one start mode, and writes the help and version
 * texts. read_command_line looks only at the first argument. For a gateway start it hands the
 * second argument to parse_gateway_port, whose digit loop and wrap-around bound decide between a
 * port and BadGatewayPort. usage_text puts together a fixed text that varies only by build kind
 * and by the resolved data folder.
 */
#include "shell/command_line.h"

#include "engine/pinned_engine.h"

namespace tavrin::shell {

std::optional<std::uint16_t> parse_gateway_port(std::string_view text) {
  // A single leading plus sign is dropped, so "+8080" reads as 8080; a second one, as in "++8080",
  // fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value never passes 65535 before the next multiply and the
    // 32-bit sum cannot overflow; "70000" stops at its fifth digit.
    if (value > 65535) return std::nullopt;  // leading zeros never get here
  }
  // (value + 21) mod 65536 > 1050 accepts exactly 1030..65514.
  if (static_cast<std::uint16_t>(value + 21) <= 1050) return std::nullopt;
  // Reached only when the wrapped sum is above 1050: 1029 gives 1050 and is refused, 1030 gives
  // 1051 and passes, and 65515 wraps to 0 and is refused.
  return static_cast<std::uint16_t>(value);
}

StartMode read_command_line(std::span<const std::string_view> args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return ShowHelp{};
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) return ShowVersion{};
  // Help and version count only as the first argument; any other first word, or none, opens the
  // desktop, so "--gateway" counts only in first place.
  if (args.empty() || args[0] != "--gateway") return DesktopMode{};
  // A bare "--gateway" uses the default port; arguments after the second are never looked at.
  if (args.size() < 2) return GatewayMode{kDefaultGatewayPort};
  if (auto port = parse_gateway_port(args[1])) return GatewayMode{*port};
  return BadGatewayPort{};
}

std::string usage_text(std::string_view binary, std::string_view product, bool host_build,
                       const std::optional<std::filesystem::path>& host_folder) {
  const std::string name(binary);
  std::string text;
  text += "Usage: " + name + "                    opens the " + std::string(product) + " window\n";
  text += "       " + name + " --gateway [port]   runs this gaming PC's gateway, without a window\n";
  text += "       " + name + " --help | --version\n";
  text += "\n";
  if (host_build) {
    text += "The window is this gaming PC's status page: its DuoStream services, its GPU and whether\n";
    text += "its gateway is online; it also opens Duo Manager and gives the owner a sign-in code.\n";
  } else {
    text += "The window is the player's: sign in to your account, then stream your seat's desktop\n";
    text += "or one of its games from the gaming PC to this PC through a Moonlight client that it\n";
    text += "installs and pairs itself.\n";
    // Only the player build names the engine it installs.
    text += pinned_engine_line() + "\n";
  }
  text += "\n";
  text += "The gateway makes the Sunshine instance on this PC reachable for players. Its port is\n";
  text += "Sunshine's \"port\" setting (default " + std::to_string(kDefaultGatewayPort) +
          ", from 1030 to 65514); the gateway reaches\n";
  text += "Sunshine on 127.0.0.1 at that port and the ones next to it.\n";
  text += "\n";
  text += "The gateway reads its files from TavrinControl in the data folder: $LOCALAPPDATA when\n";
  text += "set, else $XDG_DATA_HOME, else ~/.local/share (an empty or relative value counts as\n";
  text += "unset). Here: ";
  text += host_folder ? host_folder->string() : std::string("(none: neither of them can be had)");
  text += "\n";
  text += "The set-up command writes them, asking for the host key and Sunshine's user name and\n";
  text += "password, and checks them:\n";
  text += "  tavrin-gateway-setup [--replace] [port]\n";
  text += "  tavrin-gateway-setup --check [port]\n";
  return text;
}

std::string version_text(std::string_view product, std::string_view version) {
  return std::string(product) + " " + std::string(version) + "\n";
}

std::string pinned_engine_line() {
  const engine::PinnedEngine pinned = engine::pinned_engine();
  return "Streaming engine: " + pinned.archive_name + ", built for " + pinned.system;
}

}  // namespace tavrin::shell
