// The commands of the player state and the seat files, called through the dispatcher as
// the page calls them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures/temp_dir.h"
#include "shell/dispatch_helpers.h"

namespace tavrin::shell {
namespace {

using namespace calls;

constexpr std::string_view kRefusal = R"("This action is unavailable in this application.")";
constexpr std::string_view kDefaultStatus =
    R"({"seat":null,"preferences":{"resolution":"1366x768","bitrate":20000,"stats":false,)"
    R"("controllers":true,"limitFps":false,"windowed":false},"favorites":[],"recentGames":[],)"
    R"("engineReady":false,"activeGame":null})";
constexpr std::string_view kSeat =
    R"({"format":1,"label":"Den","address":"100.64.0.7","port":47989,"maxFps":60,)"
    R"("games":["Chess","Go"],"desktop":"Desktop"})";

class PlayerCommands : public ::testing::Test {
 protected:
  runtime::ApplicationHandle player() { return app(kPlayer, data_.path() / "player", state_); }
  runtime::ApplicationHandle host() { return app(kHost, data_.path() / "host", state_); }
  std::string seat_file(std::string_view name) { return (data_.path() / name).string(); }

  ::tavrin::testing::TempDir data_;
  std::shared_ptr<runtime::Runtime> state_ = std::make_shared<runtime::Runtime>();
};

TEST_F(PlayerCommands, StatusAndPreferences) {
  EXPECT_EQ(invoke("player_status", "{}", player()), ok(std::string(kDefaultStatus)));
  EXPECT_EQ(invoke("set_preferences",
                   R"({"preferences":["1920x1080",25000,true,false,true]})", player()),
            ok("null"));
  EXPECT_EQ(invoke("player_status", "[]", player()),
            ok(R"({"seat":null,"preferences":{"resolution":"1920x1080","bitrate":25000,)"
               R"("stats":true,"controllers":false,"limitFps":true,"windowed":false},)"
               R"("favorites":[],"recentGames":[],"engineReady":false,"activeGame":null})"));
  EXPECT_EQ(invoke("set_preferences",
                   R"({"preferences":{"resolution":"800x600","bitrate":8000,"stats":false,"controllers":true}})",
                   player()),
            error(R"("Choose a supported resolution and a bitrate between 5 and 25 Mbps.")"));
}

TEST_F(PlayerCommands, ArgumentErrorsComeBeforeTheRoleRefusal) {
  struct Case { std::string_view name; std::string args; bool host; CommandAnswer answer; };
  const Case cases[] = {
      {"set_preferences", "{}", false,
       error("\"invalid args `preferences` for command `set_preferences`: command set_preferences "
             "missing required key preferences\"")},
      {"set_preferences", "{}", true,
       error("\"invalid args `preferences` for command `set_preferences`: command set_preferences "
             "missing required key preferences\"")},
      {"set_preferences", R"({"preferences":null})", false,
       error("\"invalid args `preferences` for command `set_preferences`: invalid type: null, "
             "expected struct Preferences\"")},
      {"set_preferences", R"({"preferences":["1280x720",8000,false,true]})", true,
       error(std::string(kRefusal))},
      {"player_status", "{}", true, error(std::string(kRefusal))},
      {"import_seat", "{}", true,
       error("\"invalid args `path` for command `import_seat`: command import_seat missing "
             "required key path\"")},
      {"import_seat", R"({"path":7})", false,
       error("\"invalid args `path` for command `import_seat`: invalid type: integer `7`, "
             "expected path string\"")},
      {"import_seat", R"({"path":"x.tavrin-seat"})", true, error(std::string(kRefusal))},
      {"export_seat", R"({"path":"x.tavrin-seat"})", false,
       error("\"invalid args `seat` for command `export_seat`: command export_seat missing "
             "required key seat\"")},
      {"export_seat", R"({"seat":)" + std::string(kSeat) + "}", true,
       error("\"invalid args `path` for command `export_seat`: command export_seat missing "
             "required key path\"")},
      {"export_seat", R"({"seat":)" + std::string(kSeat) + R"(,"path":"x.tavrin-seat"})", false,
       error(std::string(kRefusal))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.name, c.args, c.host ? host() : player()), c.answer)
        << c.name << " " << c.args << (c.host ? " (host)" : " (player)");
  }
}

TEST_F(PlayerCommands, BytesPayload) {
  EXPECT_EQ(invoke_with("set_preferences", std::vector<std::uint8_t>{'{', '}'}, player()),
            error("\"invalid args `preferences` for command `set_preferences`: command "
                  "set_preferences expected a value for key preferences but the IPC call used a "
                  "bytes payload\""));
  // Commands without payload arguments do not look at it.
  EXPECT_EQ(invoke_with("player_status", std::vector<std::uint8_t>{}, player()),
            ok(std::string(kDefaultStatus)));
}

TEST_F(PlayerCommands, ASeatTravelsFromHostToPlayerThroughAFile) {
  const std::string path = seat_file("den.tavrin-seat");
  const std::string export_args = R"({"seat":)" + std::string(kSeat) + R"(,"path":")" + path + "\"}";
  EXPECT_EQ(invoke("export_seat", export_args, host()), ok("null"));
  EXPECT_EQ(invoke("export_seat", export_args, host()),
            error(R"("That seat file already exists. Choose a new file name.")"));
  EXPECT_EQ(invoke("import_seat", R"({"path":")" + path + "\"}", player()), ok("null"));
  const CommandAnswer status = invoke("player_status", "{}", player());
  EXPECT_TRUE(status.ok);
  EXPECT_TRUE(status.json.starts_with(R"({"seat":{"format":1,"label":"Den",)")) << status.json;

  EXPECT_EQ(invoke("import_seat", R"({"path":")" + seat_file("den.txt") + "\"}", player()),
            error(R"("Select a Tavrin seat file.")"));
}

}  // namespace
}  // namespace tavrin::shell
