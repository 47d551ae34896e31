/*
 * Checks validate_seat, validate_preferences and has_control_chars against boundary cases by
 * comparing the returned error text with the fixed messages declared below. Each seat test starts
 * from a seat that passes every check, changes one field, and expects either "ok" or one exact
 * message. The last seat test shows the checks run in a fixed order: address, then port and frame
 * limit, then label, then games. The count test shows that game names are checked before the game
 * count, and that desktop is checked after that.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/validation.h"

namespace tavrin::records {
namespace {

// Every check compares whole strings, so these texts must match what the validators return
// character for character.
constexpr const char* kAddress = "This desktop assignment has an invalid address.";
constexpr const char* kPortFps = "Set the DuoStream GameStream port and a 30 or 60 FPS limit.";
constexpr const char* kLabel = "Use a seat name of 1\u201348 characters.";
constexpr const char* kGames = "Enter distinct names for approved games. Desktop and shell entries are excluded.";
constexpr const char* kNothing = "The assigned seat has no approved desktop or games.";
constexpr const char* kDesktop = "This desktop assignment is invalid.";

Seat valid_seat() {
  Seat seat;
  seat.format = 1;
  seat.label = "Den";
  seat.address = {100, 64, 0, 1};
  seat.port = 47989;
  seat.maxFps = 60;
  seat.games = {"Hades"};
  return seat;
}

// Turns the result into a string so that EXPECT_EQ prints the actual error text when a case fails;
// "ok" cannot be mistaken for any of the messages.
std::string check(const Seat& seat) {
  auto result = validate_seat(seat);
  return result ? "ok" : result.error();
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(ValidateSeat, FormatAndAddress) {
  const std::pair<Ipv4Address, bool> addresses[] = {
      {{100, 64, 0, 1}, true},    {{100, 127, 255, 254}, true}, {{127, 5, 6, 7}, true},
      {{127, 0, 0, 1}, true},     {{100, 63, 255, 255}, false}, {{100, 128, 0, 1}, false},
      {{10, 0, 0, 1}, false},     {{192, 168, 1, 10}, false},   {{0, 0, 0, 0}, false},
  };
  for (auto [address, ok] : addresses) {
    Seat seat = valid_seat();
    seat.address = address;
    // The first two octets are streamed so that a failing row can be identified.
    EXPECT_EQ(check(seat), ok ? "ok" : kAddress) << int(address[0]) << "." << int(address[1]);
  }
  Seat seat = valid_seat();
  // With a valid address but format 2, the error is still the address message, so an unknown
  // format is reported as kAddress.
  seat.format = 2;
  EXPECT_EQ(check(seat), kAddress);
}

TEST(ValidateSeat, PortAndFrameLimit) {
  // 1030 and 65514 are the outermost ports that pass; one step beyond either end fails. Port and
  // frame limit share one message.
  for (auto [port, ok] : {std::pair{1029, false}, {1030, true}, {65514, true}, {65515, false}}) {
    Seat seat = valid_seat();
    seat.port = static_cast<std::uint16_t>(port);
    EXPECT_EQ(check(seat), ok ? "ok" : kPortFps) << port;
  }
  // Only 30 and 60 pass. Zero is rejected rather than treated as "no limit", and 45 shows that
  // in-between values are refused.
  for (auto [fps, ok] : {std::pair{30, true}, {60, true}, {45, false}, {120, false}, {0, false}}) {
    Seat seat = valid_seat();
    seat.maxFps = static_cast<std::uint8_t>(fps);
    EXPECT_EQ(check(seat), ok ? "ok" : kPortFps) << fps;
  }
}

TEST(ValidateSeat, LabelCountsCharactersAndRefusesSpaceAndControls) {
  // Length is counted in characters, not bytes: 48 euro signs (144 bytes) pass and 49 fail.
  // Leading and trailing spaces fail, including Unicode spaces. A space inside the label is
  // allowed. Tab, U+0085 and U+007F fail as control characters.
  const std::pair<std::string, bool> labels[] = {
      {repeat("\u20ac", 48), true},  // 144 bytes, 48 characters
      {repeat("\u20ac", 49), false},
      {repeat("a", 48), true},
      {repeat("a", 49), false},
      {"", false},
      {" Den", false},
      {"Den ", false},
      {"Den\u3000", false},  // ideographic space
      {"\u00a0Den", false},  // no-break space
      {"De n", true},
      {"De\tn", false},
      {"De\u0085n", false},
      {"De\u007fn", false},
      {"De\u200bn", true},   // zero-width space is not white space
  };
  for (const auto& [label, ok] : labels) {
    Seat seat = valid_seat();
    seat.label = label;
    EXPECT_EQ(check(seat), ok ? "ok" : kLabel) << label;
  }
}

TEST(ValidateSeat, GameNames) {
  // Duplicates are found after full lower-casing. "Straße" and "STRASSE" become "straße" and
  // "strasse", so they differ. "İstanbul" lower-cases to "i̇stanbul", and "ΟΔΟΣ" to "οδος" with a
  // final sigma, so both of those pairs collide. Reserved names are matched whole and without
  // regard to case. A leading hyphen fails and an inner one passes. The limit is 100 characters.
  const std::pair<std::vector<std::string>, bool> lists[] = {
      {{"Hades", "hades"}, false},
      {{"Stra\u00dfe", "STRASSE"}, true},  // the full mapping lower-cases, it does not fold
      {{"\u0130stanbul", "i\u0307stanbul"}, false},
      {{"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"}, false},  // final sigma
      {{"Desktop"}, false},
      {{"CMD"}, false},
      {{"PowerShell"}, false},
      {{"Command Prompt"}, false},
      {{"REMOTE DESKTOP"}, false},
      {{"explorer"}, false},
      {{"cmdx"}, true},
      {{"Desktops"}, true},
      {{"-Hades"}, false},
      {{"Ha-des"}, true},
      {{""}, false},
      {{" Hades"}, false},
      {{"Ha\ndes"}, false},
      {{repeat("\u00e9", 100)}, true},
      {{repeat("\u00e9", 101)}, false},
  };
  for (const auto& [games, ok] : lists) {
    Seat seat = valid_seat();
    seat.games = games;
    // The first name is streamed so that the failing row can be identified.
    EXPECT_EQ(check(seat), ok ? "ok" : kGames) << games[0];
  }
}

TEST(ValidateSeat, CountAndDesktop) {
  Seat seat = valid_seat();
  seat.games.clear();
  // Fifty distinct games pass. The fifty-first turns the result into kNothing, so a list that is
  // too long is reported with the "nothing approved" message.
  for (int i = 0; i < 50; ++i) seat.games.push_back("Game " + std::to_string(i));
  EXPECT_EQ(check(seat), "ok");
  seat.games.push_back("Game 50");
  EXPECT_EQ(check(seat), kNothing);
  // The names are checked before the count.
  seat.games.push_back("cmd");
  // A reserved name on top of the overlong list changes the error to kGames.
  EXPECT_EQ(check(seat), kGames);

  seat.games.clear();
  // An empty list with no desktop fails. The desktop value must be exactly "Desktop": the
  // lower-case form fails, and so does an empty string.
  EXPECT_EQ(check(seat), kNothing);
  seat.desktop = "Desktop";
  EXPECT_EQ(check(seat), "ok");
  seat.desktop = "desktop";
  EXPECT_EQ(check(seat), kDesktop);
  seat.desktop = "";
  EXPECT_EQ(check(seat), kDesktop);
}

TEST(ValidateSeat, FirstFailureInOrderWins) {
  Seat seat = valid_seat();
  // Several fields are broken at once and fixed one at a time; each fix exposes the next message
  // in check order. The desktop "x" is never reported because the bad game comes first.
  seat.address = {10, 0, 0, 1};
  seat.label = "";
  seat.port = 1;
  EXPECT_EQ(check(seat), kAddress);
  seat.address = {127, 0, 0, 1};
  EXPECT_EQ(check(seat), kPortFps);
  seat.port = 2000;
  seat.games = {"cmd"};
  EXPECT_EQ(check(seat), kLabel);
  seat.label = "Den";
  seat.desktop = "x";
  EXPECT_EQ(check(seat), kGames);
}

TEST(ValidatePreferences, ResolutionAndBitrate) {
  // The resolution must match a listed value exactly: an upper-case X, a trailing space or an
  // unlisted size fails. The bitrate range 5000–25000 is inclusive at both ends.
  const std::pair<Preferences, bool> cases[] = {
      {{"1920x1080", 5000}, true},   {{"1280x720", 25000}, true},  {{"1366x768", 20000}, true},
      {{"1920X1080", 20000}, false}, {{"1920x1080 ", 20000}, false}, {{"800x600", 20000}, false},
      {{"1920x1080", 4999}, false},  {{"1920x1080", 25001}, false},
  };
  for (const auto& [preferences, ok] : cases) {
    auto result = validate_preferences(preferences);
    EXPECT_EQ(result ? "ok" : result.error(),
              ok ? "ok" : "Choose a supported resolution and a bitrate between 5 and 25 Mbps.")
        << preferences.resolution << " " << preferences.bitrate;
  }
}

TEST(HasControlChars, CodePointsBelow20AndFrom7FTo9F) {
  EXPECT_FALSE(has_control_chars(""));
  EXPECT_FALSE(has_control_chars("plain \u00a0\u00e9\u20ac"));
  // The explicit length keeps the embedded NUL; built from a plain C string, the text would end at
  // "a".
  EXPECT_TRUE(has_control_chars(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_chars("\x1f"));
  EXPECT_TRUE(has_control_chars("\x7f"));
  EXPECT_TRUE(has_control_chars("\u0080"));
  EXPECT_TRUE(has_control_chars("\u009f"));
  // U+00A0 is the first code point after the 7F–9F control range, so it passes.
  EXPECT_FALSE(has_control_chars("\u00a0"));
}

}  // namespace
}  // namespace tavrin::records
