// The headless caller drives the dispatcher from the command line, as the page would.
#include <gtest/gtest.h>

#include "fixtures/paths.h"
#include "fixtures/run_program.h"
#include "fixtures/temp_dir.h"

namespace tavrin::testing {
namespace {

// XDG_DATA_HOME points at the test's folder, so any state the caller keeps lands there and not in
// the user's home.
ProgramOutput call(std::vector<std::string> args, const std::filesystem::path& data_home) {
  return run_program(test_binary_dir() / "tavrin_call", args,
                     {{"XDG_DATA_HOME", data_home.string()}});
}

TEST(HeadlessCaller, AnswersAsThePageWouldSeeIt) {
  TempDir data;
  // Each case gives the arguments, the exit code and the expected stdout; the answer is printed as
  // JSON with a newline, and an error exits with 1.
  struct Case { std::vector<std::string> args; int exit_code; std::string out; };
  const Case cases[] = {
      {{"app_mode"}, 0, "\"player\"\n"},
      {{"--host", "app_mode"}, 0, "\"host\"\n"},
      {{"app_mode", "[]"}, 0, "\"player\"\n"},
      {{"App_mode"}, 1, "\"Command App_mode not found\"\n"},
      {{"--bytes", "nothing", "x"}, 1, "\"Command nothing not found\"\n"},
  };
  for (const Case& c : cases) {
    const ProgramOutput output = call(c.args, data.path());
    EXPECT_EQ(output.exit_code, c.exit_code) << c.args[0] << output.err;
    EXPECT_EQ(output.out, c.out) << c.args[0];
  }
}

// set_preferences writes player.json under the player identifier's folder, and the next, separate
// process reads it back through player_status.
TEST(HeadlessCaller, KeepsThePlayerStateWhereTheProductKeepsIt) {
  TempDir data;
  ProgramOutput output =
      call({"set_preferences", R"({"preferences":["1280x720",8000,false,true,false,true]})"}, data.path());
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "null\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(data.path() / "app.tavrin.player" / "player.json"));

  output = call({"player_status"}, data.path());
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out,
            R"({"seat":null,"preferences":{"resolution":"1280x720","bitrate":8000,"stats":false,)"
            R"("controllers":true,"limitFps":false,"windowed":true},"favorites":[],"recentGames":[],)"
            R"("engineReady":false,"activeGame":null})"
            "\n");

  // The host identifier is refused for a player command, with exit code 1 and the refusal as a
  // JSON string.
  output = call({"--host", "player_status"}, data.path());
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.out, "\"This action is unavailable in this application.\"\n");

  // With --bytes the body goes as a bytes payload, so a command that wants a keyed value rejects
  // it.
  output = call({"--bytes", "set_preferences", "{}"}, data.path());
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.out,
            "\"invalid args `preferences` for command `set_preferences`: command set_preferences "
            "expected a value for key preferences but the IPC call used a bytes payload\"\n");
}

// The cases are: no arguments, a body that is not JSON, an unknown flag, --bytes without a body,
// and an extra argument. Each exits with 2, with nothing on stdout and a message on stderr.
TEST(HeadlessCaller, RefusesABadCommandLine) {
  TempDir data;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"app_mode", "{"}, {"--what", "app_mode"},
                                             {"--bytes", "app_mode"}, {"a", "{}", "extra"}}) {
    const ProgramOutput output = call(args, data.path());
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(output.err.empty());
  }
}

}  // namespace
}  // namespace tavrin::testing
