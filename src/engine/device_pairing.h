#pragma once
// Pairing the streaming engine with the gaming PC, and reading the apps it offers.
//
// Nothing records that the engine is paired: every preparation first asks the engine for
// the gaming PC's apps (`list`), and only when that fails pairs with a fresh PIN that the
// account service hands to the gaming PC as a pairing job.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/process.h"
#include "runtime/application_handle.h"

namespace tavrin::engine {

inline constexpr std::string_view kListFailedMessage = "Moonlight could not read the assigned desktop.";
inline constexpr std::string_view kPairingRefusedMessage = "The host did not accept pairing.";
inline constexpr std::string_view kPairingFailedMessage =
    "This device could not pair with your desktop. Check that Tavrin Host is available.";
inline constexpr std::string_view kPairedButSilentMessage = "The pairing step finished, but the desktop did not respond.";

// Status requests after the pairing job was created, each after a pause.
inline constexpr int kPairingStatusAttempts = 15;
// `list` attempts once the gaming PC reports the pairing done, each after a pause.
inline constexpr int kPairedListAttempts = 3;

using AppList = std::vector<std::string>;

// The lines of `list`'s standard output: decoded as UTF-8 (an invalid sequence becomes
// U+FFFD), split at line feeds (a carriage return before one belongs to the line end; a
// last line without one counts, a final line feed starts no line), each trimmed of
// Unicode white space; empty lines are kept.
AppList parse_app_list(std::string_view output);

// Four decimal digits, leading zeros kept: `value` modulo 10000.
std::string format_pin(std::uint32_t value);
// A new PIN from the system random source.
std::string make_pin();

// "/v1/pair/" and the pairing id as one path segment: every byte but letters, digits,
// "-", "_" and "~" is percent-encoded, so no id can reach another path of the service.
std::string pairing_status_path(std::string_view pairing_id);

// Blocking. Runs the engine's `list` against `address` ("127.0.0.1:port") to its end and
// gives its lines; kListFailedMessage when it exits with another code than 0.
Result<AppList> read_assigned_desktop(const runtime::ApplicationHandle& app, const std::string& address);

// Creates the pairing job for `pin` on the account service and asks for its outcome,
// each status request after a pause, until the gaming PC decides or the attempts run out.
asio::awaitable<Result<void>> run_pairing_exchange(runtime::ApplicationHandle app, std::string pin);

// Blocking. After a pairing: reads the app list (up to three attempts, each after a
// pause), then asks the pairing window to close and lets the pairing process go without
// waiting for it.
Result<AppList> wait_for_paired_desktop(runtime::ApplicationHandle app, platform::ChildProcess pairing,
                                        std::string address);

// Installs the engine when it is missing, then gives the gaming PC's apps, pairing first
// when the engine cannot read them.
asio::awaitable<Result<AppList>> ensure_engine_and_pairing(std::string address, runtime::ApplicationHandle app);

}  // namespace tavrin::engine
