#pragma once
// The gaming PC's set-up command (tavrin-gateway-setup): writes or checks the gateway's
// protected files for one port.
//
//   tavrin-gateway-setup [--replace] [port]   asks for the host key, Sunshine's user name
//                                             and password (or reads them as three lines
//                                             from standard input when it is not a terminal)
//   tavrin-gateway-setup --check [port]       says per file whether the gateway can read it
//   tavrin-gateway-setup --help | --version
//
// Exit codes: 0 done (or every file ready), 1 failure, 2 bad usage.
#include <span>
#include <string_view>

namespace tavrin::gateway {

inline constexpr int kSetupFailedExitCode = 1;
inline constexpr int kSetupUsageExitCode = 2;

// `args` without the program path; `version_line` is what --version prints ("<product>
// <version>" and a line end). Reads standard input, writes standard output and error.
int run_host_setup_command(std::span<const std::string_view> args, std::string_view version_line);

}  // namespace tavrin::gateway
