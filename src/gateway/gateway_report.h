#pragma once
// What the gateway tells its owner: one line when it has started, and one per change of its
// registration's state (registered, failing and why, registered again), never one per tick.
// Under the user service the lines land in the journal. None of them carries a secret: the
// host key, the streaming host's password or a connection ticket.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_request.h"

namespace tavrin::gateway {

// Takes one line, without its line end.
using StatusLineSink = std::function<void(std::string_view line)>;

// Writes the line and a line end to standard error in one write: the loop waits for no more.
void write_status_line_to_stderr(std::string_view line);

inline constexpr std::string_view kRegisteredLine = "Registered with the account service.";
inline constexpr std::string_view kRegisteredAgainLine = "Registered with the account service again.";
inline constexpr std::string_view kRegistrationFailingPrefix = "Registration failing: ";
inline constexpr std::string_view kStartFailedPrefix = "Gateway start failed: ";

// "Gateway started: port <port>, data folder <folder>, endpoint <endpoint id>, UDP port
// <udp port>": the UDP port is the one the endpoint's socket is bound to (the system picks
// it anew at every start), which players reach directly.
std::string gateway_started_line(std::uint16_t port, const std::filesystem::path& folder, std::string_view endpoint_id,
                                 std::uint16_t udp_port);

// The tail of a start-up failure's line whose step was reading the host files: what to run
// to see what is wrong with them.
std::string check_files_hint(std::uint16_t port);

// Text from outside (a path, the service's message, a transfer's description) made fit for
// one line of the journal: every occurrence of `secret` (when not empty) becomes "…";
// control characters (C0, DEL, C1), line and paragraph separators and the bidirectional
// controls (which could make the rest of the line read backwards) become spaces; bytes that
// are not UTF-8 become U+FFFD; and a text longer than `max_bytes` is cut on a character
// boundary and ends with "…".
std::string one_line_text(std::string_view text, std::string_view secret = {}, std::size_t max_bytes = 300);

// Why one tick did not register.
struct RegistrationFailure {
  // The line's text after kRegistrationFailingPrefix.
  std::string text;
  // What must change for the failure to count as a new one: the text without the figures of
  // the outside text (a time limit's milliseconds, a "retry in 30 s" differ on every try);
  // a refusal's status still counts.
  std::string kind;

  // "nothing answers on 127.0.0.1:<port> (is Sunshine running with this port?)"
  static RegistrationFailure nothing_answers(std::uint16_t port);
  // A refusal: "the account service answered <status>: <message>"; no usable answer: "no
  // answer from the account service (<reason>)". Neither can carry `host_key`.
  static RegistrationFailure from(const account::AccountError& error, std::string_view host_key);
  // "the account service's answer has no valid serverTime"
  static RegistrationFailure bad_server_time();
};

// "Cannot write the online marker <path>: <reason>; the host page shows this gateway as
// Offline until it can."
inline constexpr std::string_view kMarkerFailingPrefix = "Cannot write the online marker ";
inline constexpr std::string_view kMarkerWrittenAgainLine = "The online marker is written again.";

// The registration's state as the lines have told it, and the online marker's; the lines go
// to `sink` (none: nowhere).
class RegistrationReport {
 public:
  explicit RegistrationReport(StatusLineSink sink) : sink_(std::move(sink)) {}

  void registered();
  void failed(const RegistrationFailure& failure);
  // After a registration that wrote the marker at `path`: `failure` holds why the write
  // failed, none when it succeeded. One line when it starts failing, one when it works again.
  void marker_written(const std::filesystem::path& path, const std::optional<std::string>& failure);

 private:
  void say(std::string_view line) const {
    if (sink_) sink_(line);
  }

  StatusLineSink sink_;
  bool ever_registered_ = false;
  // The failure last told, while registrations fail.
  std::optional<std::string> failing_;
  bool marker_failing_ = false;
};

}  // namespace tavrin::gateway
