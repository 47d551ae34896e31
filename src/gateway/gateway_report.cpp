/*
 * Builds the gateway's status lines and makes outside text fit for one line. RegistrationReport
 * remembers what it last told, so registered, failed and marker_written each emit a line only when
 * a state changes. A failure's kind drops the digits of outside text, so a repeated failure whose
 * figures vary from try to try stays silent.
 */
#include "gateway/gateway_report.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace tavrin::gateway {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacementCharacter = "\ufffd";

// What must not reach a line as it is: controls end or rewrite the line on a terminal (CSI,
// NEL), separators break it, and bidirectional controls reorder what follows them.
bool is_unfit(UChar32 c) {
  const auto category = u_charType(c);
  return category == U_CONTROL_CHAR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
         u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

// A UTF-8 continuation byte: a cut before it would split a character.
bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The text without its runs of decimal digits.
std::string without_figures(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // Only ASCII digits are dropped; bytes of multibyte characters are never in '0'..'9', whether
    // char is signed or not, so those characters survive whole.
    if (c < '0' || c > '9') kept.push_back(c);
  }
  return kept;
}

}  // namespace

void write_status_line_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write; a short one is not followed up (the journal's socket takes a line whole).
  while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

std::string gateway_started_line(std::uint16_t port, const std::filesystem::path& folder, std::string_view endpoint_id,
                                 std::uint16_t udp_port) {
  return "Gateway started: port " + std::to_string(port) + ", data folder " +
         one_line_text(folder.string(), {}, 4096) + ", endpoint " + std::string(endpoint_id) + ", UDP port " +
         std::to_string(udp_port);
}

std::string check_files_hint(std::uint16_t port) {
  return "; run tavrin-gateway-setup --check " + std::to_string(port);
}

std::string one_line_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  std::string line;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT takes 32-bit indices, so a text longer than INT32_MAX is read only up to that length.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t at = 0; at < length;) {
    // The secret is checked before every character, so each occurrence is masked wherever it
    // starts; an empty secret would match everywhere, hence the check.
    if (!secret.empty() && text.substr(static_cast<std::size_t>(at)).starts_with(secret)) {
      line.append(kEllipsis);
      at += static_cast<std::int32_t>(secret.size());
      continue;
    }
    const std::int32_t start = at;
    UChar32 c;
    // Advances at past one character, or past an ill-formed sequence while setting c negative.
    U8_NEXT(bytes, at, length, c);
    if (c < 0) {
      line.append(kReplacementCharacter);
    } else if (is_unfit(c)) {
      line.push_back(' ');
    } else {
      // A fit character keeps its original bytes, not a re-encoding.
      line.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  if (line.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(line[cut]))) --cut;
    line.resize(cut);
    line.append(kEllipsis);
  }
  return line;
}

RegistrationFailure RegistrationFailure::nothing_answers(std::uint16_t port) {
  std::string text = "nothing answers on 127.0.0.1:" + std::to_string(port) + " (is Sunshine running with this port?)";
  return {text, text};
}

RegistrationFailure RegistrationFailure::from(const account::AccountError& error, std::string_view host_key) {
  if (error.status) {
    // The status stays in kind, so a new status counts as a new failure while changed figures in
    // the message do not.
    const std::string answered = "the account service answered " + std::to_string(*error.status) + ": ";
    const std::string message = one_line_text(error.message, host_key);
    return {answered + message, answered + without_figures(message)};
  }
  // The transfer's reason is preferred; the message stands in only when the reason is empty.
  const std::string reason = one_line_text(error.reason.empty() ? error.message : error.reason, host_key);
  return {"no answer from the account service (" + reason + ")", "no answer: " + without_figures(reason)};
}

RegistrationFailure RegistrationFailure::bad_server_time() {
  std::string text = "the account service's answer has no valid serverTime";
  return {text, text};
}

void RegistrationReport::registered() {
  // The first success is always told; later ones are told only after a failure was.
  if (!ever_registered_) {
    say(kRegisteredLine);
  } else if (failing_) {
    say(kRegisteredAgainLine);
  }
  ever_registered_ = true;
  // Clearing the failure makes the next one be told again, even the same kind.
  failing_.reset();
}

void RegistrationReport::marker_written(const std::filesystem::path& path, const std::optional<std::string>& failure) {
  // Only changes speak: the first failed write, and the first success after failures.
  if (failure && !marker_failing_) {
    say(std::string(kMarkerFailingPrefix) + one_line_text(path.string(), {}, 4096) + ": " + one_line_text(*failure) +
        "; the host page shows this gateway as Offline until it can.");
  } else if (!failure && marker_failing_) {
    say(kMarkerWrittenAgainLine);
  }
  marker_failing_ = failure.has_value();
}

void RegistrationReport::failed(const RegistrationFailure& failure) {
  // The same kind as last told stays silent, even when its text differs.
  if (failing_ == failure.kind) return;
  failing_ = failure.kind;
  say(std::string(kRegistrationFailingPrefix) + failure.text);
}

}  // namespace tavrin::gateway
