/*
 * Checks how the shell turns its arguments into a start mode and how it parses a gateway port
 * text, using tables of cases. The helper read lets each check pass a braced list of literals. The
 * cases fix the accepted port range, which spellings count as a port, and that help and version
 * apply only when they are the first argument.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::shell {
namespace {

// Turns a braced list of literals into the vector that read_command_line takes, so each check is a
// single call.
StartMode read(std::vector<std::string_view> args) { return read_command_line(args); }

TEST(CommandLine, GatewayPortTexts) {
  // Each case pairs a text with the port it must give, or nullopt when it is refused. As the table
  // shows, 1030 through 65514 are accepted, along with one leading plus and any number of leading
  // zeros. Blanks, a minus, a doubled plus, trailing letters, zero and digit runs too long for the
  // type are refused.
  struct Case { std::string_view text; std::optional<std::uint16_t> port; };
  const Case cases[] = {
      {"+1030", 1030}, {"1030", 1030}, {"65514", 65514}, {"0039241", 39241},
      {"1029", std::nullopt}, {"65515", std::nullopt}, {"70000", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-5", std::nullopt},
      {" 5000", std::nullopt}, {"5000x", std::nullopt}, {"++5000", std::nullopt},
      {"0", std::nullopt}, {"99999999999999999999", std::nullopt}, {"000000000001030", 1030},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gateway_port(c.text), c.port) << "'" << c.text << "'";
}

TEST(CommandLine, ChoosesTheMode) {
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"--Gateway", "5000"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"--gateway=5000"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"anything"})));
  // A bare --gateway with nothing after it takes port 39241. The next case shows that arguments
  // after the port text are not examined.
  EXPECT_EQ(std::get<GatewayMode>(read({"--gateway"})).port, 39241);
  EXPECT_EQ(std::get<GatewayMode>(read({"--gateway", "5000", "ignored"})).port, 5000);
  EXPECT_TRUE(std::holds_alternative<BadGatewayPort>(read({"--gateway", "5000x"})));
  // Help and version only as the first argument, spelled exactly.
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(read({"--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(read({"-h", "--gateway"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(read({"--version"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(read({"-V", "5000x"})));
  // --gateway takes the next argument as its port text even when that argument is --help, so the
  // bad port is reported rather than help.
  EXPECT_TRUE(std::holds_alternative<BadGatewayPort>(read({"--gateway", "--help"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"--Help"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"-help"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"--version=1"})));
  EXPECT_TRUE(std::holds_alternative<DesktopMode>(read({"-v"})));
}

}  // namespace
}  // namespace tavrin::shell
