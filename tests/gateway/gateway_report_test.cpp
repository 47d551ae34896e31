/*
 * Tests how registration outcomes become status lines. RegistrationReport takes a run of
 * registered(), failed() and marker_written() calls and hands its sink one line only when the
 * state changes. RegistrationFailure::from builds a failure's text from an account error, with the
 * host key masked. one_line_text makes outside text fit for one journal line. Each test collects
 * the sink's lines in a Lines and compares them with what each step should have added.
 */
#include "gateway/gateway_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::gateway {
namespace {

// The key the failures are built with; any text that carries it must come out with "…" in its
// place.
constexpr std::string_view kKey = "host-key-secret";

// Keeps every line the report hands its sink, in order.
struct Lines {
  std::vector<std::string> lines;
  StatusLineSink sink() {
    // The lambda captures `this`, so the Lines must outlive the report given its sink; each test
    // declares the Lines first, in the same scope.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// One line per change of state, whatever the ticks in between.
TEST(GatewayReport, OneLinePerChangeOfState) {
  // With port 40000 this gives the text in nothing_line below.
  const auto nothing = RegistrationFailure::nothing_answers(40000);
  const auto refused = RegistrationFailure::from({"This gaming PC is not known.", 401, ""}, kKey);
  const auto timeout = RegistrationFailure::from(
      {"Tavrin couldn\u2019t reach the account service.", std::nullopt, "Operation timed out after 9001 milliseconds"},
      kKey);
  // Differs from timeout only in the figure in the detail; the cases expect it to add no line
  // after timeout.
  const auto timeout_again = RegistrationFailure::from(
      {"Tavrin couldn\u2019t reach the account service.", std::nullopt, "Operation timed out after 9002 milliseconds"},
      kKey);
  const auto clock = RegistrationFailure::bad_server_time();
  const std::string failing = "Registration failing: ";
  const std::string nothing_line = failing + "nothing answers on 127.0.0.1:40000 (is Sunshine running with this port?)";

  // A step with a failure calls failed(), one without calls registered(); `said` is what that call
  // must add.
  struct Step { std::optional<RegistrationFailure> failure; std::vector<std::string> said; };
  struct Case { const char* name; std::vector<Step> steps; };
  // Each case starts a fresh report, so its first registered() says "Registered with the account
  // service." and only a registration after a failure adds "again".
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
      // expected only grows, so the whole list is compared after every step: a line too many fails
      // at the step that said it.
      expected.insert(expected.end(), step.said.begin(), step.said.end());
      EXPECT_EQ(lines.lines, expected) << c.name;
    }
  }
}

TEST(GatewayReport, ARefusalsTextCarriesNoSecretAndStaysOneLine) {
  // With a status the message is told after it; with none the detail is told, or the message when
  // the detail is empty, as the last two cases show.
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
  // Exactly 300 bytes is kept whole, with no "…".
  EXPECT_EQ(one_line_text(std::string(300, 'b')), std::string(300, 'b'));
  // The second argument is masked at every place it occurs.
  EXPECT_EQ(one_line_text("key key", "key"), "\u2026 \u2026");
}

TEST(GatewayReport, StartedLine) {
  // Port, data folder, endpoint text and UDP port go into the line in that order.
  EXPECT_EQ(gateway_started_line(39241, "/home/owner/.local/share/TavrinControl", "abcdef", 51234),
            "Gateway started: port 39241, data folder /home/owner/.local/share/TavrinControl, endpoint abcdef, "
            "UDP port 51234");
}

// What reaches the journal is one line of valid UTF-8 that reads as it is stored: nothing
// that a terminal obeys, nothing that turns the rest of the line around.
TEST(GatewayReport, OutsideTextIsMadeFitForOneLine) {
  struct Case { const char* name; std::string text; std::string line; };
  // Each control, bidirectional mark or separator becomes one space. Each byte that is not part of
  // valid UTF-8 becomes U+FFFD, so the three bytes "\xed\xa0\x80" give three of them.
  const Case cases[] = {
      {"C0 controls and DEL", "a\tb\nc\x1b[31md\x7f", "a b c [31md "},
      {"C1 controls (CSI, NEL)", "a\u009b31mb\u0085c", "a 31mb c"},
      {"bidirectional controls", "file\u202Etxt.exe\u2066x\u2069\u200f", "file txt.exe x  "},
      {"line and paragraph separators", "a\u2028b\u2029c", "a b c"},
      {"bytes that are not UTF-8", "a\xff b\xc3 c\xed\xa0\x80", "a\ufffd b\ufffd c\ufffd\ufffd\ufffd"},
      {"a lone continuation byte", "\x80x", "\ufffdx"},
      {"letters of any script stay", "Jo\u00e3o \u65e5\u672c \U0001F3AE", "Jo\u00e3o \u65e5\u672c \U0001F3AE"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line_text(c.text), c.line) << c.name;
}

// A refusal whose text carries a changing figure is one failure, not one per tick; another
// status is another failure.
TEST(GatewayReport, FiguresInTheServicesTextMakeNoNewLine) {
  Lines lines;
  RegistrationReport report(lines.sink());
  // The same status 429 with a changing figure adds no line after the first. Status 503 with the
  // same text is another failure, so each line carries the text of the first call in its run.
  report.failed(RegistrationFailure::from({"Too many requests, retry in 30 s.", 429, ""}, kKey));
  report.failed(RegistrationFailure::from({"Too many requests, retry in 29 s.", 429, ""}, kKey));
  report.failed(RegistrationFailure::from({"Too many requests, retry in 5 s.", 429, ""}, kKey));
  report.failed(RegistrationFailure::from({"Too many requests, retry in 5 s.", 503, ""}, kKey));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "Registration failing: the account service answered 429: Too many requests, retry in 30 s.",
                             "Registration failing: the account service answered 503: Too many requests, retry in 5 s.",
                         }));
}

TEST(GatewayReport, OneLineWhenTheMarkerStartsFailingAndOneWhenItWorksAgain) {
  Lines lines;
  RegistrationReport report(lines.sink());
  // Only the text of the path is used; marker_written is told the outcome and writes nothing here.
  const std::filesystem::path marker = "/data/TavrinControl/gateway.online";
  report.registered();
  // A success before any failure says nothing. The first failure names the path and its error, and
  // a repeat or a different error says nothing. The first success after it says "written again",
  // and a further success says nothing.
  report.marker_written(marker, std::nullopt);
  report.marker_written(marker, "Read-only file system (os error 30)");
  report.marker_written(marker, "Read-only file system (os error 30)");
  report.marker_written(marker, "No space left on device (os error 28)");
  report.marker_written(marker, std::nullopt);
  report.marker_written(marker, std::nullopt);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{
                             "Registered with the account service.",
                             "Cannot write the online marker /data/TavrinControl/gateway.online: Read-only file "
                             "system (os error 30); the host page shows this gateway as Offline until it can.",
                             "The online marker is written again.",
                         }));
}

}  // namespace
}  // namespace tavrin::gateway
