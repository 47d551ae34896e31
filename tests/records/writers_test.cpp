/*
 * Checks that the JSON writers produce exact text in compact and pretty layouts, and that the
 * output reads back through the readers to an equal record. Members always appear in a fixed
 * order. An absent desktop, seat, account or GPU is written as null. Favorites come out sorted.
 * The nested pretty writers append to a caller's string at a given indentation level, and the
 * caller supplies the separators and the first line's indent.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "records/readers.h"
#include "records/writers.h"

namespace tavrin::records {
namespace {

// The label holds quotes and a newline so that every writer must escape it.
Seat den() {
  Seat seat;
  seat.format = 1;
  seat.label = "Den \"2\"\n";
  seat.address = {100, 64, 0, 7};
  seat.port = 47989;
  seat.maxFps = 60;
  seat.games = {"Hades", "Celeste"};
  seat.desktop = "Desktop";
  return seat;
}

// Fields are positional; the written member names are, in order, resolution, bitrate, stats,
// controllers, limitFps and windowed.
Preferences defaults() { return Preferences{"1366x768", 20000, false, true, false, false}; }

TEST(SeatWriters, CompactAndPrettyLayouts) {
  std::string compact;
  // write_seat_json appends to the string it is given instead of returning one.
  write_seat_json(compact, den());
  EXPECT_EQ(compact,
            R"({"format":1,"label":"Den \"2\"\n","address":"100.64.0.7","port":47989,"maxFps":60,)"
            R"("games":["Hades","Celeste"],"desktop":"Desktop"})");
  // Without a desktop the member is still written, as null, and an empty game list is written as
  // "[]" on a single line.
  Seat no_desktop = den();
  no_desktop.desktop.reset();
  no_desktop.games.clear();
  EXPECT_EQ(json_write_seat_pretty(no_desktop),
            "{\n"
            "  \"format\": 1,\n"
            "  \"label\": \"Den \\\"2\\\"\\n\",\n"
            "  \"address\": \"100.64.0.7\",\n"
            "  \"port\": 47989,\n"
            "  \"maxFps\": 60,\n"
            "  \"games\": [],\n"
            "  \"desktop\": null\n"
            "}");
}

TEST(SeatWriters, ReadBackTheSame) {
  Seat without = den();
  without.desktop.reset();
  // Each seat makes two round trips: pretty text through json_read_seat, and compact text parsed
  // into a value and read by read_seat_value. Both must compare equal to the original, with and
  // without a desktop.
  for (const Seat& seat : {den(), without}) {
    auto from_file = json_read_seat(json_write_seat_pretty(seat));
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, seat);
    std::string compact;
    write_seat_json(compact, seat);
    auto from_value = read_seat_value(*json::parse(compact));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, seat);
  }
}

TEST(PlayerWriter, PrettyFileReadsBack) {
  Player player{den(), defaults(), {"b", "a"}, {"Hades", "Hades"}};
  const std::string text = json_write_player_pretty(player);
  // The first 24 characters show that the seat is nested as the first member, with its own members
  // indented by four spaces.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"seat\": {\n    \"forma");
  EXPECT_NE(text.find("\n  \"preferences\": {\n    \"resolution\": \"1366x768\",\n"), std::string::npos);
  // The player was built with favorites "b", "a", but they are written as "a", "b", and the record
  // read back still compares equal.
  EXPECT_NE(text.find("\n  \"favorites\": [\n    \"a\",\n    \"b\"\n  ],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = json_read_player(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, player);

  // A player without a seat writes "seat": null and still reads back equal.
  Player empty{std::nullopt, defaults(), {}, {}};
  EXPECT_EQ(json_write_player_pretty(empty),
            "{\n"
            "  \"seat\": null,\n"
            "  \"preferences\": {\n"
            "    \"resolution\": \"1366x768\",\n"
            "    \"bitrate\": 20000,\n"
            "    \"stats\": false,\n"
            "    \"controllers\": true,\n"
            "    \"limitFps\": false,\n"
            "    \"windowed\": false\n"
            "  },\n"
            "  \"favorites\": [],\n"
            "  \"recentGames\": []\n"
            "}");
  EXPECT_EQ(*json_read_player(json_write_player_pretty(empty)), empty);
}

TEST(NestedWriters, AppendAtTheGivenIndentation) {
  // At indentation level 1, members sit at four spaces and the closing brace at two. The writer
  // does not emit the opening indent or the comma, so the caller adds them to produce a valid
  // array.
  std::string out = "[\n  ";
  write_preferences_json_pretty(out, defaults(), 1);
  out += ",\n  ";
  write_seat_json_pretty(out, den(), 1);
  out += "\n]";
  auto value = json::parse(out);
  ASSERT_TRUE(value) << value.error();
  EXPECT_NE(out.find("\n    \"bitrate\": 20000,\n"), std::string::npos);
  EXPECT_NE(out.find("\n    \"games\": [\n      \"Hades\",\n"), std::string::npos);
  EXPECT_NE(out.find("\n  }"), std::string::npos);
  EXPECT_EQ(*read_preferences_value((*value)[0]), defaults());
  EXPECT_EQ(*read_seat_value((*value)[1]), den());

  std::string compact;
  write_preferences_json(compact, defaults());
  EXPECT_EQ(compact,
            R"({"resolution":"1366x768","bitrate":20000,"stats":false,"controllers":true,"limitFps":false,"windowed":false})");
}

TEST(AccountWriters, AccountOrNull) {
  const Account account{"Ana", std::nullopt};
  // serialize_account writes compact text. json_write_optional_account writes a bare null for a
  // missing account, and for a present one matches write_account_json exactly.
  EXPECT_EQ(serialize_account(account), R"({"username":"Ana","seat":null})");
  EXPECT_EQ(json_write_optional_account(std::nullopt), "null");
  const Account seated{"Ana", den()};
  const std::string text = json_write_optional_account(seated);
  std::string appended;
  write_account_json(appended, seated);
  EXPECT_EQ(text, appended);
  EXPECT_EQ(*read_account_value(*json::parse(text)), seated);
}

TEST(StatusWriters, EveryMemberInOrder) {
  PlayerStatus status{std::nullopt, defaults(), {"z", "a"}, {"x"}, true, std::nullopt};
  // Compact status in member order; favorites "z", "a" come out sorted.
  EXPECT_EQ(serialize_player_status(status),
            R"({"seat":null,"preferences":{"resolution":"1366x768","bitrate":20000,"stats":false,"controllers":true,)"
            R"("limitFps":false,"windowed":false},"favorites":["a","z"],"recentGames":["x"],"engineReady":true,)"
            R"("activeGame":null})");
  status.seat = den();
  status.activeGame = "Hades";
  auto value = json::parse(serialize_player_status(status));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*read_seat_value((*value)["seat"]), den());
  EXPECT_EQ(*(*value)["activeGame"].as_string(), "Hades");

  // The custom raw-string delimiter is needed because ")" followed by a quote appears in "(2 of
  // 2)\"", which would end a plain raw string.
  EXPECT_EQ(serialize_host_status(HostStatus{true, "Running (2 of 2)", false, std::nullopt}),
            R"j({"duoManager":true,"duoService":"Running (2 of 2)","gatewayOnline":false,"gpu":null})j");
  EXPECT_EQ(serialize_host_status(HostStatus{false, "", true, "NVIDIA RTX 4070, 550.54"}),
            R"({"duoManager":false,"duoService":"","gatewayOnline":true,"gpu":"NVIDIA RTX 4070, 550.54"})");
}

}  // namespace
}  // namespace tavrin::records
