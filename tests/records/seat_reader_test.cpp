/*
 * Checks json_read_seat and read_seat_value against exact refusal texts. A parameterized suite
 * feeds malformed Seat texts to the text reader, each expecting a message with line and column;
 * the other tests cover the accepted object and array forms, the optional desktop, the strict IPv4
 * syntax, and how the value reader's messages differ when there is no position to give.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures/param_names.h"
#include "json/value.h"
#include "records/readers.h"

namespace tavrin::records {
namespace {

// 112 bytes that the expected columns count from: `"address":` ends at 36, the port's digits fill
// 57 to 61, and maxFps's `60` fills 72 and 73.
const std::string kSeat =
    R"({"format":1,"label":"Den","address":"100.64.0.7","port":47989,"maxFps":60,"games":["Hades"],"desktop":"Desktop"})";

// kSeat with one piece of text replaced.
std::string seat_with(std::string_view from, std::string_view to) {
  std::string text = kSeat;
  const auto at = text.find(from);
  // Names the text that was not found in kSeat.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

struct Case {
  std::string text;
  std::string message;
};

// A failure shows the case's texts, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "text " << tavrin::testing::quoted(c.text) << ", message " << tavrin::testing::quoted(c.message);
}

class SeatText : public ::testing::TestWithParam<Case> {};

// Each case has to be refused, with a refusal matching to the character, position included.
TEST_P(SeatText, RefusedWithPosition) {
  auto seat = json_read_seat(GetParam().text);
  ASSERT_FALSE(seat) << GetParam().text;
  EXPECT_EQ(seat.error(), GetParam().message);
}

// Most columns fall on the last byte of the offending token: 31 is the `]` of the five-element
// array, 19 and 33 the closing quotes of the unknown and repeated keys, 61 the last digit of
// 65536, 74 the `}` where games is found missing, 114 the `{` after kSeat and a space. In the
// eight-element array the text reader stops at the `8`, column 47, as trailing characters. Bytes
// placed before the object are refused at column 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeatText,
    ::testing::Values(
        Case{"[1,\"Den\",\"100.64.0.7\",47989,60]",
             "invalid length 5, expected struct Seat with 7 elements at line 1 column 31"},
        Case{"[1,\"Den\",\"100.64.0.7\",47989,60,[\"Hades\"],null,8]", "trailing characters at line 1 column 47"},
        Case{seat_with("\"format\":1,", "\"format\":1,\"notes\":\"x\","),
             "unknown field `notes`, expected one of `format`, `label`, `address`, `port`, `maxFps`, `games`, "
             "`desktop` at line 1 column 19"},
        Case{seat_with("\"address\"", "\"label\":\"Two\",\"address\""), "duplicate field `label` at line 1 column 33"},
        Case{seat_with("47989", "65536"), "invalid value: integer `65536`, expected u16 at line 1 column 61"},
        Case{seat_with("\"maxFps\":60", "\"maxFps\":-1"), "invalid value: integer `-1`, expected u8 at line 1 column 73"},
        Case{seat_with("\"maxFps\":60", "\"maxFps\":60.0"),
             "invalid type: floating point `60.0`, expected u8 at line 1 column 75"},
        Case{seat_with("47989", "\"47989\""), "invalid type: string \"47989\", expected u16 at line 1 column 63"},
        Case{seat_with("\"100.64.0.7\"", "5"), "invalid type: integer `5`, expected IPv4 address at line 1 column 37"},
        Case{seat_with("\"100.64.0.7\"", "\"100.064.0.7\""), "invalid IPv4 address syntax at line 1 column 49"},
        Case{seat_with(",\"games\":[\"Hades\"],\"desktop\":\"Desktop\"", ""),
             "missing field `games` at line 1 column 74"},
        // The first problem in the file wins: here the port comes before the address.
        Case{seat_with("\"address\":\"100.64.0.7\",\"port\":47989", "\"port\":\"x\",\"address\":\"1.2.3\""),
             "invalid type: string \"x\", expected u16 at line 1 column 36"},
        Case{kSeat + " {}", "trailing characters at line 1 column 114"},
        Case{"\xEF\xBB\xBF" + kSeat, "expected value at line 1 column 1"},
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"null", "invalid type: null, expected struct Seat at line 1 column 4"}),
    tavrin::testing::param_namer([](const Case& c) { return c.message; }));

// Trailing space, CR, LF and tab are accepted. desktop left out, given as null, or cut from a
// six-element array all read as nullopt.
TEST(SeatText, ReadsBothFormsAndOptionalDesktop) {
  auto seat = json_read_seat(kSeat + " \r\n\t");
  ASSERT_TRUE(seat) << seat.error();
  EXPECT_EQ(seat->format, 1);
  EXPECT_EQ(seat->label, "Den");
  EXPECT_EQ(seat->address, (Ipv4Address{100, 64, 0, 7}));
  EXPECT_EQ(seat->port, 47989);
  EXPECT_EQ(seat->maxFps, 60);
  EXPECT_EQ(seat->games, std::vector<std::string>{"Hades"});
  EXPECT_EQ(seat->desktop, "Desktop");

  for (const std::string& text : {seat_with(",\"desktop\":\"Desktop\"", ""), seat_with("\"Desktop\"", "null"),
                                  std::string("[1,\"Den\",\"100.64.0.7\",47989,60,[\"Hades\"]]")}) {
    auto without = json_read_seat(text);
    ASSERT_TRUE(without) << text << ": " << without.error();
    EXPECT_EQ(without->desktop, std::nullopt);
    EXPECT_EQ(without->games, seat->games);
  }
}

TEST(SeatText, ReadsTheAddressStrictly) {
  auto address = [](std::string_view text) {
    auto seat = json_read_seat(seat_with("100.64.0.7", text));
    // Drops the " at line" suffix so only the rule is compared, not its column.
    return seat ? std::string("ok") : seat.error().substr(0, seat.error().find(" at line"));
  };
  EXPECT_EQ(address("100.64.0.7"), "ok");
  // Both ends of the IPv4 range are accepted.
  EXPECT_EQ(address("0.0.0.0"), "ok");
  EXPECT_EQ(address("255.255.255.255"), "ok");
  // Refused: a leading zero, a part above 255, three or five parts, surrounding space, a sign, an
  // empty part, a trailing dot, four digits, the empty string and a hex prefix.
  for (std::string_view bad : {"100.064.0.7", "100.64.0.256", "100.64.0", "100.64.0.7.1", " 100.64.0.7",
                               "100.64.0.7 ", "+1.2.3.4", "1..2.3", "1.2.3.4.", "1000.1.1.1", "", "0x1.2.3.4"}) {
    EXPECT_EQ(address(bad), "invalid IPv4 address syntax") << bad;
  }
}

TEST(SeatValue, RefusedWithoutPosition) {
  auto read = [](std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    auto seat = read_seat_value(*value);
    return seat ? std::string("ok") : seat.error();
  };
  EXPECT_EQ(read(kSeat), "ok");
  EXPECT_EQ(read("{}"), "missing field `format`");
  // Where the text reader reports trailing characters at the eighth element, the value reader
  // reports the length of the whole array.
  EXPECT_EQ(read("[1,\"Den\",\"100.64.0.7\",47989,60,[\"Hades\"],null,8]"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read("[1,\"Den\",\"100.64.0.7\",47989,60]"), "invalid length 5, expected struct Seat with 7 elements");
  EXPECT_EQ(read(seat_with("\"format\":1,", "\"format\":1,\"notes\":\"x\",")),
            "unknown field `notes`, expected one of `format`, `label`, `address`, `port`, `maxFps`, `games`, "
            "`desktop`");
  // Members come in key order: "address" before "port".
  EXPECT_EQ(read(seat_with("\"address\":\"100.64.0.7\",\"port\":47989", "\"port\":\"x\",\"address\":\"1.2.3\"")),
            "invalid IPv4 address syntax");
  EXPECT_EQ(read(seat_with("[\"Hades\"]", "[\"Hades\",7]")), "invalid type: integer `7`, expected a string");
  // A single string where games needs a sequence is refused, not wrapped.
  EXPECT_EQ(read(seat_with("[\"Hades\"]", "\"Hades\"")), "invalid type: string \"Hades\", expected a sequence");
  EXPECT_EQ(read("\"seat\""), "invalid type: string \"seat\", expected struct Seat");
}

// Every parameterized suite of this program.
TEST(ParameterizedCases, AreNamedAndPrintedReadably) { tavrin::testing::expect_readable_parameterized_cases(); }

}  // namespace
}  // namespace tavrin::records
