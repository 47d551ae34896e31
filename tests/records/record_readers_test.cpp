/*
 * Checks the record readers by the exact text of their refusals. The value readers (read_*_value)
 * take a document json::parse has already built and give no position, while the text readers
 * (json_read_*) take the text and end each refusal with "at line L column C". Small helpers fold a
 * result into "ok", "<read>" or the refusal text, so one EXPECT_EQ covers both outcomes and prints
 * the actual refusal when it differs. Keys a record does not know are skipped, and the tests check
 * that a skipped member must still keep the same depth and string rules as one that is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "quic/endpoint_addr.h"
#include "records/endpoint_addr_json.h"
#include "records/readers.h"

namespace tavrin::records {
namespace {

// Six fields in 108 bytes; every Player text below embeds it, so its length moves their columns:
// in the array Player `[null,` + this + `,[]]` the final `]` lands at 6 + 108 + 4 = 118.
const char* const kPreferences =
    R"({"resolution":"1920x1080","bitrate":20000,"stats":false,"controllers":true,"limitFps":true,"windowed":false})";

// The "unparsable: " prefix keeps a parse failure from passing for a reader's refusal.
std::string read_preferences_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsable: " + value.error();
  auto preferences = read_preferences_value(*value);
  return preferences ? "ok" : preferences.error();
}

// Only an absent limitFps or windowed falls back to false; an explicit null is refused. bitrate
// takes 4294967295 and refuses 4294967296, one past the u32 range. The array form takes four
// elements (the last two defaulted) or five, but not three. Keys are case-sensitive, and with
// several required fields absent the refusal names resolution.
TEST(PreferencesValue, DefaultsOnlyForAbsentFlags) {
  auto value = json::parse(R"({"resolution":"1366x768","bitrate":4294967295,"stats":true,"controllers":false})");
  auto preferences = read_preferences_value(*value);
  ASSERT_TRUE(preferences) << preferences.error();
  EXPECT_EQ(preferences->bitrate, 4294967295u);
  EXPECT_FALSE(preferences->limitFps);
  EXPECT_FALSE(preferences->windowed);

  EXPECT_EQ(read_preferences_text(kPreferences), "ok");
  EXPECT_EQ(read_preferences_text(R"(["1920x1080",20000,false,true])"), "ok");
  EXPECT_EQ(read_preferences_text(R"(["1920x1080",20000,false,true,true])"), "ok");
  EXPECT_EQ(read_preferences_text(R"(["1920x1080",20000,false])"),
            "invalid length 3, expected struct Preferences with 6 elements");
  EXPECT_EQ(read_preferences_text(R"({"resolution":"1x1","bitrate":4294967296,"stats":true,"controllers":false})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_preferences_text(R"({"resolution":"1x1","bitrate":1,"stats":true,"controllers":false,"limitFps":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_preferences_text(R"({"resolution":"1x1","bitrate":1,"stats":1,"controllers":false})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_preferences_text(R"({"Bitrate":1})"),
            "unknown field `Bitrate`, expected one of `resolution`, `bitrate`, `stats`, `controllers`, `limitFps`, "
            "`windowed`");
  EXPECT_EQ(read_preferences_text(R"({"bitrate":1})"), "missing field `resolution`");
}

// A null seat, a repeated favorite, a repeated recent game and an unknown nested `extra` member
// that has to be skipped.
const std::string kPlayer = std::string(R"({"seat":null,"preferences":)") + kPreferences +
                            R"(,"favorites":["b","a","b"],"recentGames":["x","x"],"extra":{"deep":[1,{"a":null}]}})";

// favorites is a std::set, so ["b","a","b"] becomes {"a","b"}; recentGames is a vector and keeps
// both "x". A missing seat and a null seat both read as nullopt.
TEST(PlayerText, ReadsSetsListsAndSkipsOtherKeys) {
  auto player = json_read_player(kPlayer);
  ASSERT_TRUE(player) << player.error();
  EXPECT_EQ(player->seat, std::nullopt);
  EXPECT_EQ(player->preferences.resolution, "1920x1080");
  EXPECT_TRUE(player->preferences.limitFps);
  EXPECT_EQ(player->favorites, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(player->recentGames, (std::vector<std::string>{"x", "x"}));

  auto without_seat = json_read_player(std::string(R"({"preferences":)") + kPreferences +
                                       R"(,"favorites":[],"recentGames":[]})");
  ASSERT_TRUE(without_seat) << without_seat.error();
  EXPECT_EQ(without_seat->seat, std::nullopt);
}

TEST(PlayerText, RefusedWithPosition) {
  EXPECT_EQ(json_read_player("").error(), "EOF while parsing a value at line 1 column 0");
  const std::string without_favorites = std::string("{\n  \"seat\": null,\n  \"preferences\": ") + kPreferences +
                                        ",\n  \"recentGames\": []\n}";
  EXPECT_EQ(json_read_player(without_favorites).error(), "missing field `favorites` at line 5 column 1");
  // A skipped member must still be well-formed.
  EXPECT_EQ(json_read_player(R"({"extra":[1,]})").error(), "expected value at line 1 column 13");
  // As with `[1,]` above, where column 13 is the `]` standing in place of a value, column 13 here
  // is the `}` that ends `tru` too early.
  EXPECT_EQ(json_read_player(R"({"extra":tru})").error(), "expected ident at line 1 column 13");
  // The column is the closing quote of the unknown key: `{"seat":{"format":1,` is 20 bytes and
  // `"notes"` ends at 27.
  EXPECT_EQ(json_read_player(R"({"seat":{"format":1,"notes":2}})").error(),
            "unknown field `notes`, expected one of `format`, `label`, `address`, `port`, `maxFps`, `games`, "
            "`desktop` at line 1 column 27");
  // Column 17 is the `]` of the empty array, where the reader learns there are fewer than six
  // elements.
  EXPECT_EQ(json_read_player(R"({"preferences":[]})").error(),
            "invalid length 0, expected struct Preferences with 6 elements at line 1 column 17");
  EXPECT_EQ(json_read_player(R"({"favorites":["a",1]})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 19");
  // Three elements where Player needs four, refused at the final `]`, column 118.
  EXPECT_EQ(json_read_player(R"([null,)" + std::string(kPreferences) + R"(,[]])").error(),
            "invalid length 3, expected struct Player with 4 elements at line 1 column 118");
}

// `text` as a Player member that the record does not know, after the fields it needs.
std::string player_with_extra(std::string_view text) {
  // `extra` comes last, after every required field, so any refusal has to come from the skipped
  // value and not from the record itself.
  return std::string(R"({"preferences":)") + kPreferences + R"(,"favorites":[],"recentGames":[],"extra":)" +
         std::string(text) + "}";
}

// Where the extra member's value starts: its first byte is at this column plus one.
const std::size_t kExtraColumn = player_with_extra("").size() - 1;

// The reader's refusal of `text`, or "<read>".
std::string player_refusal(std::string_view text) {
  auto player = json_read_player(text);
  return player ? "<read>" : player.error();
}

std::string column_after_extra(std::size_t n) { return "at line 1 column " + std::to_string(kExtraColumn + n); }

TEST(PlayerText, SkippedMembersObeyTheReadersRules) {
  // The record's object is the first level: 126 more brackets are the most a member holds.
  EXPECT_TRUE(json_read_player(player_with_extra(std::string(126, '[') + std::string(126, ']'))));
  // 127 brackets plus the record's object make 128 levels; the refusal lands on the 127th `[`.
  EXPECT_EQ(player_refusal(player_with_extra(std::string(127, '[') + std::string(127, ']'))),
            "recursion limit exceeded " + column_after_extra(127));
  // Deeper input is refused at that same byte, so the column does not grow with the depth, even at
  // a million brackets.
  for (std::size_t depth : {200u, 1000000u}) {
    EXPECT_EQ(player_refusal(player_with_extra(std::string(depth, '[') + std::string(depth, ']'))),
              "recursion limit exceeded " + column_after_extra(127))
        << depth;
  }
  // 127 unclosed `{"a":` openers of five bytes each; the 127th `{` is byte 126 * 5 + 1 = 631 of
  // the value, and the depth refusal comes there, before the missing closers are noticed.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  EXPECT_EQ(player_refusal(player_with_extra(objects)),
            "recursion limit exceeded " + column_after_extra(126 * 5 + 1));

  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"\"\xFF\xFE\"", "invalid unicode code point " + column_after_extra(4)},
      {"[\"ok\", {\"\xC0\xAF\": 1}]", "invalid unicode code point " + column_after_extra(12)},
      {"\"\xE2\x82\\n\"", "invalid unicode code point " + column_after_extra(6)},
      {"\"\xED\xA0\x80\"", "invalid unicode code point " + column_after_extra(5)},
      {R"("\udc00")", "lone leading surrogate in hex escape " + column_after_extra(7)},
      {R"({"\uDFFF":1})", "lone leading surrogate in hex escape " + column_after_extra(8)},
      {R"("\ud800")", "unexpected end of hex escape " + column_after_extra(8)},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape " + column_after_extra(13)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player_refusal(player_with_extra(c.extra)), c.message) << c.extra;
  }
  // What a kept value may hold, a skipped one may hold too.
  EXPECT_TRUE(json_read_player(player_with_extra(R"(["\ud83d\ude00 \u00e9 é€😀", {"\n": [1.5e3, -0, true, null]}])")));

  // The credentials reader holds its unknown `note` key to the same string rule: column 45 is the
  // last hex digit of the escape, as in the Player cases.
  auto credentials = json_read_sunshine_credentials(R"({"username":"u","password":"p","note":"\udc00"})");
  ASSERT_FALSE(credentials) << "read";
  EXPECT_EQ(credentials.error(), "lone leading surrogate in hex escape at line 1 column 45");
}

std::string read_login_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsable: " + value.error();
  auto login = read_login_value(*value);
  return login ? "ok" : login.error();
}

// A Login object carries the token and, beside it at the same level, the Account fields username
// and seat. The unknown top-level `notes` is skipped here, while the same key inside seat is
// refused further down.
TEST(LoginValue, TokenThenTheAccountBesideIt) {
  auto value = json::parse(
      R"({"token":"t0k","username":"Ana","notes":1,"seat":{"format":1,"label":"Den","address":"127.0.0.1",
          "port":47989,"maxFps":30,"games":[]}})");
  auto login = read_login_value(*value);
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(login->token, "t0k");
  EXPECT_EQ(login->account.username, "Ana");
  ASSERT_TRUE(login->account.seat);
  EXPECT_EQ(login->account.seat->maxFps, 30);

  EXPECT_EQ(read_login_text(R"({"token":"t","username":"Ana"})"), "ok");
  EXPECT_EQ(read_login_text(R"({"username":"Ana"})"), "missing field `token`");
  // The token is looked at before the account, whatever the key order.
  EXPECT_EQ(read_login_text(R"({"seat":5})"), "missing field `token`");
  EXPECT_EQ(read_login_text(R"({"token":5,"username":"Ana"})"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_login_text(R"({"token":"t"})"), "missing field `username`");
  EXPECT_EQ(read_login_text(R"({"token":"t","username":"Ana","seat":{"notes":1}})"),
            "unknown field `notes`, expected one of `format`, `label`, `address`, `port`, `maxFps`, `games`, "
            "`desktop`");
  // Too many array elements in seat read "expected 7 elements in sequence", worded unlike the
  // refusal for too few.
  EXPECT_EQ(read_login_text(R"({"token":"t","username":"Ana","seat":[1,"Den","127.0.0.1",47989,30,[],null,1]})"),
            "invalid length 8, expected 7 elements in sequence");
  // Login has no array form, unlike Preferences, Player, Account and Seat.
  EXPECT_EQ(read_login_text(R"(["t","Ana",null])"), "invalid type: sequence, expected struct Login");
}

// In object form seat may be left out and unknown keys are skipped; the array form needs both
// elements, though the second may be null.
TEST(AccountValue, SeatOptionalInObjectRequiredInArray) {
  auto read = [](std::string_view text) {
    auto account = read_account_value(*json::parse(text));
    return account ? "ok" : account.error();
  };
  EXPECT_EQ(read(R"({"username":"Ana","other":[1]})"), "ok");
  EXPECT_EQ(read(R"(["Ana",null])"), "ok");
  EXPECT_EQ(read(R"(["Ana"])"), "invalid length 1, expected struct Account with 2 elements");
  EXPECT_EQ(read(R"({"username":"Ana","seat":true})"), "invalid type: boolean `true`, expected struct Seat");
  EXPECT_EQ(read(R"(7)"), "invalid type: integer `7`, expected struct Account");
}

TEST(SunshineCredentialsText, ReadsAndRefuses) {
  auto credentials = json_read_sunshine_credentials(R"({"password":"p\u00e9","username":"sun","x":null})");
  ASSERT_TRUE(credentials) << credentials.error();
  EXPECT_EQ(credentials->username, "sun");
  EXPECT_EQ(credentials->password, "pé");
  EXPECT_EQ(json_read_sunshine_credentials(R"({"username":"sun"})").error(),
            "missing field `password` at line 1 column 18");
  EXPECT_EQ(json_read_sunshine_credentials(R"(["sun"])").error(),
            "invalid length 1, expected struct SunshineCredentials with 2 elements at line 1 column 7");
}

TEST(ConnectionDetailsValue, ReadsTheEndpointAddress) {
  const std::string hex(64, 'a');
  // The same Ip address appears twice among the four entries, and three are kept, so a repeat
  // counts once; Relay and Custom entries are read beside Ip ones.
  auto value = json::parse(R"({"ticket":"tavrin-1|sig","endpoint":{"id":")" + hex +
                           R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Relay":"https://relay.example/"},
                              {"Custom":{"id":7,"data":"xyz"}},{"Ip":"127.0.0.1:4433"}]}})");
  auto details = read_connection_details_value(*value);
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(details->ticket, "tavrin-1|sig");
  EXPECT_EQ(quic::endpoint_id_text(details->endpoint.id), hex);
  EXPECT_EQ(details->endpoint.addrs.size(), 3u);

  // Written as a value and read back.
  auto back = read_endpoint_addr_value(endpoint_addr_value(details->endpoint));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, details->endpoint);

  auto read = [&](std::string_view endpoint) {
    auto v = json::parse(R"({"ticket":"t","endpoint":)" + std::string(endpoint) + "}");
    auto d = read_connection_details_value(*v);
    return d ? "ok" : d.error();
  };
  // Upper-case hex is refused even at 64 digits.
  EXPECT_EQ(read(R"({"id":")" + std::string(64, 'A') + R"(","addrs":[]})"),
            "invalid endpoint id, expected 64 lower-case hexadecimal digits or 52 base32 characters");
  EXPECT_EQ(read(R"({"id":")" + hex + R"(","addrs":[{"Tcp":"x"}]})"),
            "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`");
  // A host name in place of an IP literal is refused.
  EXPECT_EQ(read(R"({"id":")" + hex + R"(","addrs":[{"Ip":"localhost:1"}]})"), "invalid socket address syntax");
  EXPECT_EQ(read(R"({"id":")" + hex + R"("})"), "missing field `addrs`");
  EXPECT_EQ(read(R"(null)"), "invalid type: null, expected struct EndpointAddr");
}

}  // namespace
}  // namespace tavrin::records
