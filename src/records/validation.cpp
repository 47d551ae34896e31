/*
 * Checks seat and preference records and returns the first failing rule's message for the user.
 * Text rules work on code points decoded with ICU, so length limits count characters rather than
 * bytes. Ill-formed UTF-8 gives negative values, which the white-space and control tests treat as
 * neither. Game names are lower-cased with the root locale, then compared with the reserved names
 * and with each other.
 */
#include "records/validation.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>
#include <string>
#include <vector>

namespace tavrin::records {
namespace {

constexpr const char* kInvalidAddress = "This desktop assignment has an invalid address.";
constexpr const char* kInvalidPortOrFps = "Set the DuoStream GameStream port and a 30 or 60 FPS limit.";
constexpr const char* kInvalidLabel = "Use a seat name of 1\u201348 characters.";
constexpr const char* kInvalidGames =
    "Enter distinct names for approved games. Desktop and shell entries are excluded.";
constexpr const char* kNothingApproved = "The assigned seat has no approved desktop or games.";
constexpr const char* kInvalidDesktop = "This desktop assignment is invalid.";
constexpr const char* kInvalidPreferences = "Choose a supported resolution and a bitrate between 5 and 25 Mbps.";

// Matched against the whole lower-cased name, so "CMD" and "Desktop" are refused while "cmd.exe"
// passes.
constexpr std::string_view kReservedNames[] = {"cmd",        "desktop",        "explorer",
                                               "powershell", "command prompt", "remote desktop"};

// The code points of UTF-8 text; a byte that starts no valid sequence counts as one.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    points.push_back(c);
  }
  return points;
}

// Negative values, which U8_NEXT gives for ill-formed bytes, are not white space.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Equal to its form with Unicode white space removed at both ends?
bool is_trimmed(const std::vector<UChar32>& points) {
  return points.empty() || (!is_white_space(points.front()) && !is_white_space(points.back()));
}

bool is_control(UChar32 c) { return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F); }

// The full Unicode lower-case mapping of the whole text.
std::string lower_cased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping language-neutral, so no locale-specific casing rules apply.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool valid_label(std::string_view label) {
  const auto points = code_points(label);
  // Counts code points, not bytes: a 48-character name in a three-byte script is 144 bytes and
  // passes.
  return !points.empty() && points.size() <= 48 && is_trimmed(points) && !has_control_chars(label);
}

bool valid_game_names(const std::vector<std::string>& games) {
  std::set<std::string> lowered;
  for (const std::string& name : games) {
    const auto points = code_points(name);
    if (points.empty() || !is_trimmed(points)) return false;
    if (points.size() > 100) return false;
    if (has_control_chars(name)) return false;
    // front() exists here because empty names returned above.
    if (name.front() == '-') return false;
    std::string lower = lower_cased(name);
    for (std::string_view reserved : kReservedNames) {
      if (lower == reserved) return false;
    }
    // A failed insert means an earlier name lower-cases to the same text, so "Chess" and "chess"
    // together are refused; an empty list passes.
    if (!lowered.insert(std::move(lower)).second) return false;
  }
  return true;
}

}  // namespace

bool has_control_chars(std::string_view text) {
  for (UChar32 c : code_points(text)) {
    if (is_control(c)) return true;
  }
  return false;
}

Result<void> validate_seat(const Seat& seat) {
  const auto& a = seat.address;
  const bool loopback = a[0] == 127;
  const bool shared = a[0] == 100 && a[1] >= 64 && a[1] <= 127;  // 100.64.0.0/10
  if (seat.format != 1 || !(loopback || shared)) return fail(kInvalidAddress);
  // Both port bounds are inclusive: 1030 and 65514 pass, 1029 fails.
  if (seat.port < 1030 || seat.port > 65514 || (seat.maxFps != 30 && seat.maxFps != 60)) {
    return fail(kInvalidPortOrFps);
  }
  if (!valid_label(seat.label)) return fail(kInvalidLabel);
  if (!valid_game_names(seat.games)) return fail(kInvalidGames);
  // Allows at most 50 games; with no games a desktop entry is required.
  if (seat.games.size() >= 51 || (!seat.desktop && seat.games.empty())) return fail(kNothingApproved);
  // When present, the desktop entry must equal "Desktop" exactly, case included.
  if (seat.desktop && *seat.desktop != "Desktop") return fail(kInvalidDesktop);
  return {};
}

Result<void> validate_preferences(const Preferences& preferences) {
  const std::string& r = preferences.resolution;
  // Exact string match, so "1920X1080" is unsupported; the bitrate bounds 5000 and 25000 are
  // themselves allowed.
  const bool supported = r == "1920x1080" || r == "1280x720" || r == "1366x768";
  if (!supported || preferences.bitrate < 5000 || preferences.bitrate > 25000) return fail(kInvalidPreferences);
  return {};
}

}  // namespace tavrin::records
