// The pure pieces of pairing and play: PINs, the engine's app list, the status path, the
// stream's command line and the lists a stream changes.
#include <gtest/gtest.h>

#include "engine/device_pairing.h"
#include "engine/stream_launch.h"
#include "storage/player_file.h"

namespace tavrin::engine {
namespace {

using Strings = std::vector<std::string>;

// Values past four digits keep only the last four: 10000 gives 0000, 19999 gives 9999, and
// 4294967295, the largest 32-bit value, gives 7295.
TEST(Pin, FourDigitsWithLeadingZeros) {
  EXPECT_EQ(format_pin(0), "0000");
  EXPECT_EQ(format_pin(42), "0042");
  EXPECT_EQ(format_pin(10000), "0000");
  EXPECT_EQ(format_pin(19999), "9999");
  EXPECT_EQ(format_pin(4294967295u), "7295");
  // make_pin draws at random, so twenty draws are each checked for exactly four decimal digits
  // rather than for a fixed value.
  for (int i = 0; i < 20; ++i) {
    const std::string pin = make_pin();
    EXPECT_EQ(pin.size(), 4u);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
  }
}

TEST(AppList, LinesAreSplitAndTrimmed) {
  struct Case {
    std::string output;
    Strings apps;
  };
  // A lone newline gives one empty name, so a trailing newline ends the last line without starting
  // another, while blank lines in the middle stay as empty names; the split literal keeps \xFF
  // from taking the next e as a hex digit, and that invalid byte becomes U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"Desktop", {"Desktop"}},
      {"Desktop\nChess\n", {"Desktop", "Chess"}},
      {"  Desktop \r\n\r\nChess\r\n", {"Desktop", "", "Chess"}},
      {"Go\r", {"Go"}},  // trimmed as white space at the end of the last line
      {"\xC2\xA0Go\xE2\x80\x83\n", {"Go"}},  // no-break space and em space are white space
      {"Ch\xFF" "ess\n", {"Ch\xEF\xBF\xBD" "ess"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_app_list(c.output), c.apps) << c.output;
}

// Letters, digits, dash, underscore and tilde pass through; dots, slashes, ?, #, %, control and
// non-ASCII bytes become uppercase %XX escapes.
TEST(PairingStatusPath, TheIdIsOnePathSegment) {
  EXPECT_EQ(pairing_status_path("3f2a-9C_~"), "/v1/pair/3f2a-9C_~");
  EXPECT_EQ(pairing_status_path("../../host/next"), "/v1/pair/%2E%2E%2F%2E%2E%2Fhost%2Fnext");
  EXPECT_EQ(pairing_status_path("a?b#c%d"), "/v1/pair/a%3Fb%23c%25d");
  // The length is given so the embedded NUL stays in the id.
  EXPECT_EQ(pairing_status_path(std::string("a\r\n\0b", 5)), "/v1/pair/a%0D%0A%00b");
  EXPECT_EQ(pairing_status_path("\xC3\xA9"), "/v1/pair/%C3%A9");
}

TEST(StreamArguments, DefaultPreferencesOnASixtyFpsSeat) {
  const auto preferences = storage::default_player().preferences;
  EXPECT_EQ(stream_arguments(preferences, 60, "127.0.0.1:47989", "Desktop"),
            (Strings{"stream", "--resolution", "1366x768", "--fps", "60", "--bitrate", "20000", "--packet-size",
                     "1024", "--video-codec", "H.264", "--video-decoder", "hardware", "--display-mode", "fullscreen",
                     "--no-performance-overlay", "--multi-controller", "127.0.0.1:47989", "Desktop"}));
}

TEST(StreamArguments, EveryPreferenceHasItsArgument) {
  records::Preferences preferences{"1920x1080", 5000, true, false, true, true};
  const Strings arguments = stream_arguments(preferences, 60, "127.0.0.1:1030", "Chess");
  // The list has the same 19 entries as with the defaults: 2 resolution, 4 rate, 6 bitrate, 14
  // display mode, 15 and 16 flags, 18 app.
  ASSERT_EQ(arguments.size(), 19u);
  EXPECT_EQ(arguments[2], "1920x1080");
  // With the limit on, even a 60 fps seat is asked for 30.
  EXPECT_EQ(arguments[4], "30");  // limited
  EXPECT_EQ(arguments[6], "5000");
  EXPECT_EQ(arguments[14], "windowed");
  EXPECT_EQ(arguments[15], "--performance-overlay");
  EXPECT_EQ(arguments[16], "--no-multi-controller");
  EXPECT_EQ(arguments[18], "Chess");
  // Without the limit, the seat's own rate passes through.
  preferences.limitFps = false;
  EXPECT_EQ(stream_arguments(preferences, 30, "127.0.0.1:1030", "Chess")[4], "30");
  EXPECT_EQ(stream_arguments(preferences, 60, "127.0.0.1:1030", "Chess")[4], "60");
}

TEST(Lists, KeepAndRemove) {
  // Order and duplicates of the first list are kept, and matching is case-sensitive, so "b" is
  // dropped.
  EXPECT_EQ(keep_strings_in_list({"B", "A", "C"}, {"A", "B", "Desktop"}), (Strings{"B", "A"}));
  EXPECT_EQ(keep_strings_in_list({"B", "A"}, {"C"}), Strings{});
  EXPECT_EQ(keep_strings_in_list({"A", "b", "A"}, {"A", "B"}), (Strings{"A", "A"}));
  Strings list{"A", "B", "A", "C"};
  // Every copy goes, and "c" leaves "C" alone.
  remove_string_from_list(list, "A");
  EXPECT_EQ(list, (Strings{"B", "C"}));
  remove_string_from_list(list, "c");
  EXPECT_EQ(list, (Strings{"B", "C"}));
}

TEST(Lists, RecentGames) {
  Strings recent{"A", "B", "C"};
  // A game already listed moves to the front rather than appearing twice.
  record_recent_game(recent, "C");
  EXPECT_EQ(recent, (Strings{"C", "A", "B"}));
  record_recent_game(recent, "Desktop");
  EXPECT_EQ(recent, (Strings{"Desktop", "C", "A", "B"}));

  Strings full;
  for (int i = 0; i < 15; ++i) full.push_back("G" + std::to_string(i));
  Strings expected{"D"};
  expected.insert(expected.end(), full.begin(), full.begin() + 14);
  // A full list of 15 drops its last entry, G14, to keep 15 after D goes in front.
  record_recent_game(full, "D");
  EXPECT_EQ(full, expected);
}

}  // namespace
}  // namespace tavrin::engine
