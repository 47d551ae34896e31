#include "gateway/gateway_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::gateway {
namespace {

constexpr std::string_view kKey = "host-key-secret";

struct Lines {
  std::vector<std::string> lines;
  StatusLineSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// One line per change of state, whatever the ticks in between.
TEST(GatewayReport, OneLinePerChangeOfState) {
  const auto nothing = RegistrationFailure::nothing_answers(40000);
  const auto refused = RegistrationFailure::from({"This gaming PC is not known.", 401, ""}, kKey);
  const auto timeout = RegistrationFailure::from(
      {"Tavrin couldn\u2019t reach the account service.", std::nullopt, "Operation timed out after 9001 milliseconds"},
      kKey);
  const auto timeout_again = RegistrationFailure::from(
      {"Tavrin couldn\u2019t reach the account service.", std::nullopt, "Operation timed out after 9002 milliseconds"},
      kKey);
  const auto clock = RegistrationFailure::bad_server_time();
  const std::string failing = "Registration failing: ";
  const std::string nothing_line = failing + "nothing answers on 127.0.0.1:40000 (is Sunshine running with this port?)";

  struct Step { std::optional<RegistrationFailure> failure; std::vector<std::string> said; };
  struct Case { const char* name; std::vector<Step> steps; };
  const Case cases[] = {
      {"registered from the start",
       {{std::nullopt, {"Registered with the account service."}}, {std::nullopt, {}}, {std::nullopt, {}}}},
      {"failing from the start, then registered (the first registration)",
       {{nothing, {nothing_line}}, {nothing, {}}, {std::nullopt, {"Registered with the account service."}},
        {std::nullopt, {}}}},
      {"registered, failing, registered again",
       {{std::nullopt, {"Registered with the account service."}},
        {nothing, {nothing_line}},
        {nothing, {}},
        {std::nullopt, {"Registered with the account service again."}},
        {std::nullopt, {}},
        {nothing, {nothing_line}}}},
      {"a new line only when the reason changes",
       {{refused, {failing + "the account service answered 401: This gaming PC is not known."}},
        {refused, {}},
        {timeout, {failing + "no answer from the account service (Operation timed out after 9001 milliseconds)"}},
        {timeout_again, {}},
        {clock, {failing + "the account service's answer has no valid serverTime"}},
        {clock, {}},
        {refused, {failing + "the account service answered 401: This gaming PC is not known."}}}},
  };
  for (const Case& c : cases) {
    Lines lines;
    RegistrationReport report(lines.sink());
    std::vector<std::string> expected;
    for (const Step& step : c.steps) {
      if (step.failure) {
        report.failed(*step.failure);
      } else {
        report.registered();
      }
      expected.insert(expected.end(), step.said.begin(), step.said.end());
      EXPECT_EQ(lines.lines, expected) << c.name;
    }
  }
}

TEST(GatewayReport, ARefusalsTextCarriesNoSecretAndStaysOneLine) {
  struct Case { account::AccountError error; std::string text; };
  const Case cases[] = {
      {{"Unknown key host-key-secret, try again.", 401, ""},
       "the account service answered 401: Unknown key \u2026, try again."},
      {{"two\nlines\r\x1b[31m", 500, ""}, "the account service answered 500: two lines  [31m"},
      {{"Tavrin couldn\u2019t reach the account service.", std::nullopt,
        "Could not resolve host: host-key-secret.example"},
       "no answer from the account service (Could not resolve host: \u2026.example)"},
      {{"Tavrin couldn\u2019t reach the account service.", std::nullopt, ""},
       "no answer from the account service (Tavrin couldn\u2019t reach the account service.)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistrationFailure::from(c.error, kKey).text, c.text);

  // A long message is cut on a character boundary.
  const std::string long_message = std::string(299, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(one_line_text(long_message), std::string(299, 'a') + "\u2026");
  EXPECT_EQ(one_line_text(std::string(300, 'b')), std::string(300, 'b'));
  EXPECT_EQ(one_line_text("key key", "key"), "\u2026 \u2026");
}

TEST(GatewayReport, StartedLine) {
  EXPECT_EQ(gateway_started_line(39241, "/home/owner/.local/share/TavrinControl", "abcdef"),
            "Gateway started: port 39241, data folder /home/owner/.local/share/TavrinControl, endpoint abcdef");
}

}  // namespace
}  // namespace tavrin::gateway
