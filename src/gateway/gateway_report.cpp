#include "gateway/gateway_report.h"

#include <unistd.h>

#include <cerrno>

namespace tavrin::gateway {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// A UTF-8 continuation byte: a cut before it would split a character.
bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The text without its runs of decimal digits.
std::string without_figures(std::string_view text) {
  std::string kept;
  for (char c : text) {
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

std::string gateway_started_line(std::uint16_t port, const std::filesystem::path& folder, std::string_view endpoint_id) {
  return "Gateway started: port " + std::to_string(port) + ", data folder " +
         one_line_text(folder.string(), {}, 4096) + ", endpoint " + std::string(endpoint_id);
}

std::string one_line_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
  std::string line;
  for (std::size_t at = 0; at < text.size();) {
    if (!secret.empty() && text.substr(at).starts_with(secret)) {
      line.append(kEllipsis);
      at += secret.size();
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    line.push_back(is_control(byte) ? ' ' : text[at]);
    ++at;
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
    std::string text = "the account service answered " + std::to_string(*error.status) + ": " +
                       one_line_text(error.message, host_key);
    return {text, text};
  }
  const std::string reason = one_line_text(error.reason.empty() ? error.message : error.reason, host_key);
  return {"no answer from the account service (" + reason + ")", "no answer: " + without_figures(reason)};
}

RegistrationFailure RegistrationFailure::bad_server_time() {
  std::string text = "the account service's answer has no valid serverTime";
  return {text, text};
}

void RegistrationReport::registered() {
  if (!ever_registered_) {
    say(kRegisteredLine);
  } else if (failing_) {
    say(kRegisteredAgainLine);
  }
  ever_registered_ = true;
  failing_.reset();
}

void RegistrationReport::failed(const RegistrationFailure& failure) {
  if (failing_ == failure.kind) return;
  failing_ = failure.kind;
  say(std::string(kRegistrationFailingPrefix) + failure.text);
}

}  // namespace tavrin::gateway
