/*
 * Tests how a command entry reads its arguments from a JSON or bytes payload, calls its body and
 * answers exactly once through a CommandResponder. command<&fn>(name, descriptors...) builds a
 * CommandEntry from a body and one descriptor per payload argument. Bodies that return an
 * awaitable give entries that run as tasks and answer later. Argument errors come before the body
 * runs, so they precede role refusals, and anything a body throws becomes an error answer with its
 * message. dispatch_command matches names exactly; a call it does not match is neither changed nor
 * answered.
 */
#include "shell/command_dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "json/writer.h"
#include "runtime/application_handle.h"
#include "shell/command_entry.h"
#include "shell/dispatch_helpers.h"

namespace tavrin::shell {
namespace {

using namespace calls;

// Runs one entry of a test table and waits for its answer.
CommandAnswer run(const CommandEntry& entry, CommandPayload body,
                  runtime::ApplicationHandle handle = app()) {
  Answers answers;
  // The entry is passed to its own run function, and the call carries the responder, so the answer
  // goes into answers.
  entry.run(entry, CommandCall{std::string(entry.name), std::move(body), std::move(handle),
                               answers.responder()});
  // A synchronous entry must have answered by the time run returns; a task entry may answer later.
  // wait() blocks until the answer arrives in both cases.
  if (!entry.runs_as_task) {
    EXPECT_EQ(answers.count(), 1u) << "answered before returning";
  }
  return answers.wait();
}

// Bodies of a test table, one per kind of argument.
Result<std::string> echo_text(runtime::ApplicationHandle, std::string text) { return text; }
Result<std::string> echo_optional(runtime::ApplicationHandle, std::optional<std::string> text) {
  // An absent value is answered as "none", so the tests can tell it apart from an empty string.
  return text ? "some " + *text : std::string("none");
}
Result<std::string> echo_path(const runtime::ApplicationHandle&, const std::string& path) {
  return path;
}
// Refuses in the host build. Its two text arguments exist to show which failure wins when both
// reading and the role check fail.
Result<void> player_pair(const runtime::ApplicationHandle& app, const std::string&, const std::string&) {
  return runtime::require_player_build(app);
}
Result<void> host_only(runtime::ApplicationHandle app, runtime::Runtime&) {
  return runtime::require_host_build(app);
}
asio::awaitable<Result<std::vector<std::string>>> task_pair(runtime::ApplicationHandle app,
                                                            runtime::Runtime&, std::string a,
                                                            std::optional<std::string> b) {
  // The role check runs inside the task, after the arguments were read, so a missing argument is
  // reported instead of the refusal.
  if (auto role = runtime::require_player_build(app); !role) co_return fail(role.error());
  co_return std::vector<std::string>{a, b.value_or("-")};
}
asio::awaitable<Result<void>> task_fails(runtime::ApplicationHandle) {
  co_return fail("The \"task\" failed.");
}
Result<std::string> echo_seat(const runtime::ApplicationHandle&, const records::Seat& seat) {
  // desktop is tested for presence; the array form may leave it out, and then the answer is the
  // bare label.
  return seat.label + (seat.desktop ? " with desktop" : "");
}
Result<std::string> echo_preferences(const runtime::ApplicationHandle&, runtime::Runtime&,
                                     const records::Preferences& preferences) {
  return preferences.resolution + (preferences.windowed ? " windowed" : "");
}
// A synchronous body that throws instead of returning a failed Result.
Result<void> throws(runtime::ApplicationHandle) { throw std::runtime_error("boom"); }
asio::awaitable<Result<void>> task_throws(runtime::ApplicationHandle) {
  // Throws from inside the task; the co_return after it is never reached.
  throw std::runtime_error("task boom");
  co_return Result<void>();
}

// Descriptors follow the body's parameters after the handle and, where present, the runtime. The
// quoted string is the key read from the payload.
constexpr CommandEntry kText = command<&echo_text>("text_cmd", arg::Text{"game"});
constexpr CommandEntry kOptional = command<&echo_optional>("optional_cmd", arg::OptionalText{"game"});
constexpr CommandEntry kPath = command<&echo_path>("path_cmd", arg::Path{"path"});
constexpr CommandEntry kPair = command<&player_pair>("pair_cmd", arg::Text{"username"}, arg::Text{"accessKey"});
// No descriptors: the body takes only the handle and the runtime, so the payload is never read.
constexpr CommandEntry kHostOnly = command<&host_only>("host_cmd");
constexpr CommandEntry kTaskPair = command<&task_pair>("task_cmd", arg::Text{"a"}, arg::OptionalText{"b"});
constexpr CommandEntry kTaskFails = command<&task_fails>("task_fails");
constexpr CommandEntry kSeat = command<&echo_seat>("seat_cmd", arg::Seat{"seat"});
constexpr CommandEntry kPreferences =
    command<&echo_preferences>("prefs_cmd", arg::Preferences{"preferences"});
constexpr CommandEntry kThrows = command<&throws>("throws");
constexpr CommandEntry kTaskThrows = command<&task_throws>("task_throws");

TEST(CommandArguments, TextKinds) {
  struct Case { const CommandEntry& entry; std::string_view args; CommandAnswer answer; };
  // Escapes in JSON strings are decoded, and the answer re-encodes the text, escaping the quote
  // and keeping non-ASCII as raw UTF-8. An array or a bare string has no keys, so the error
  // reports the key as missing rather than the payload as the wrong type.
  const Case cases[] = {
      {kText, R"({"game":"Chess"})", ok(R"("Chess")")},
      {kText, R"({"game":"a\"b\u00e9"})", ok("\"a\\\"b\xC3\xA9\"")},
      {kText, R"({"game":null})",
       error(R"("invalid args `game` for command `text_cmd`: invalid type: null, expected a string")")},
      {kText, R"({"game":5})",
       error(R"("invalid args `game` for command `text_cmd`: invalid type: integer `5`, expected a string")")},
      {kText, R"({"other":"x"})",
       error(R"("invalid args `game` for command `text_cmd`: command text_cmd missing required key game")")},
      {kText, R"(["Chess"])",  // an array has no keys
       error(R"("invalid args `game` for command `text_cmd`: command text_cmd missing required key game")")},
      {kText, R"("Chess")",
       error(R"("invalid args `game` for command `text_cmd`: command text_cmd missing required key game")")},
      {kOptional, R"({})", ok(R"("none")")},
      {kOptional, R"({"game":null})", ok(R"("none")")},
      {kOptional, R"({"game":"Go"})", ok(R"("some Go")")},
      {kOptional, R"([1])", ok(R"("none")")},
      {kOptional, R"({"game":true})",
       error(R"("invalid args `game` for command `optional_cmd`: invalid type: boolean `true`, expected a string")")},
      {kOptional, R"({"game":60.0})",
       error(R"("invalid args `game` for command `optional_cmd`: invalid type: floating point `60.0`, expected a string")")},
      {kPath, R"({"path":"/tmp/a b.tavrin-seat"})", ok(R"("/tmp/a b.tavrin-seat")")},
      {kPath, R"({"path":["x"]})",
       error(R"("invalid args `path` for command `path_cmd`: invalid type: sequence, expected path string")")},
      {kPath, R"({"path":{}})",
       error(R"("invalid args `path` for command `path_cmd`: invalid type: map, expected path string")")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.entry, payload(c.args)), c.answer) << c.entry.name << " " << c.args;
}

TEST(CommandArguments, Records) {
  struct Case { const CommandEntry& entry; std::string_view args; CommandAnswer answer; };
  // A record may be an object with named fields or an array in field order. The array form may
  // drop the last field, so six elements make a Seat without desktop, while five are too few. An
  // empty object reports the first missing field, format.
  const Case cases[] = {
      {kSeat, R"({"seat":{"format":1,"label":"Den","address":"100.64.0.7","port":47989,"maxFps":60,"games":[],"desktop":"Desktop"}})",
       ok(R"("Den with desktop")")},
      {kSeat, R"({"seat":[1,"Den","100.64.0.7",47989,60,["Chess"]]})", ok(R"("Den")")},
      {kSeat, R"({"seat":null})",
       error(R"("invalid args `seat` for command `seat_cmd`: invalid type: null, expected struct Seat")")},
      {kSeat, R"({"seat":"Den"})",
       error(R"("invalid args `seat` for command `seat_cmd`: invalid type: string \"Den\", expected struct Seat")")},
      {kSeat, R"({"seat":{}})",
       error(R"("invalid args `seat` for command `seat_cmd`: missing field `format`")")},
      {kSeat, R"({"seat":[1,"Den","100.64.0.7",47989,60]})",
       error(R"("invalid args `seat` for command `seat_cmd`: invalid length 5, expected struct Seat with 7 elements")")},
      {kSeat, R"({})",
       error(R"("invalid args `seat` for command `seat_cmd`: command seat_cmd missing required key seat")")},
      {kPreferences, R"({"preferences":["1280x720",8000,false,true]})", ok(R"("1280x720")")},
      {kPreferences, R"({"preferences":{"resolution":"1280x720","bitrate":8000,"stats":false,"controllers":true,"windowed":true}})",
       ok(R"("1280x720 windowed")")},
      {kPreferences, R"({"preferences":null})",
       error(R"("invalid args `preferences` for command `prefs_cmd`: invalid type: null, expected struct Preferences")")},
      {kPreferences, R"({})",
       error(R"("invalid args `preferences` for command `prefs_cmd`: command prefs_cmd missing required key preferences")")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.entry, payload(c.args)), c.answer) << c.entry.name << " " << c.args;
}

TEST(CommandArguments, BytesPayloadNamesTheKey) {
  // A bytes payload has no keys. Even the optional argument reports it as an error naming the key
  // instead of reading none.
  EXPECT_EQ(run(kText, std::vector<std::uint8_t>{1, 2}),
            error("\"invalid args `game` for command `text_cmd`: command text_cmd expected a value "
                  "for key game but the IPC call used a bytes payload\""));
  EXPECT_EQ(run(kOptional, std::vector<std::uint8_t>{}),
            error("\"invalid args `game` for command `optional_cmd`: command optional_cmd expected "
                  "a value for key game but the IPC call used a bytes payload\""));
  // A command without payload arguments never looks at the payload.
  EXPECT_EQ(run(kHostOnly, std::vector<std::uint8_t>{1}, app("app.tavrin.host")), ok("null"));
}

TEST(CommandArguments, FirstFailingArgumentWinsAndPrecedesTheRoleRefusal) {
  const auto host = app("app.tavrin.host");
  // Arguments are read in descriptor order, and the first one that fails gives the answer, so
  // username is named when both are bad. The host refusal appears only when every argument could
  // be read.
  EXPECT_EQ(run(kPair, payload(R"({"username":"a","accessKey":"b"})"), host),
            error(R"("This action is unavailable in this application.")"));
  EXPECT_EQ(run(kPair, payload(R"({"accessKey":"b"})"), host),
            error(R"("invalid args `username` for command `pair_cmd`: command pair_cmd missing required key username")"));
  EXPECT_EQ(run(kPair, payload(R"({"username":1,"accessKey":2})"), host),
            error(R"("invalid args `username` for command `pair_cmd`: invalid type: integer `1`, expected a string")"));
  EXPECT_EQ(run(kPair, payload(R"({"username":"a"})"), host),
            error(R"("invalid args `accessKey` for command `pair_cmd`: command pair_cmd missing required key accessKey")"));
  // app() with no identifier gives a player handle, so the same payload succeeds.
  EXPECT_EQ(run(kPair, payload(R"({"username":"a","accessKey":"b"})")), ok("null"));
  EXPECT_EQ(run(kHostOnly, payload("{}")), error(R"("This action is unavailable in this application.")"));
}

TEST(CommandTasks, ReadArgumentsAndAnswerFromTheTask) {
  EXPECT_TRUE(kTaskPair.runs_as_task);
  EXPECT_FALSE(kPair.runs_as_task);
  EXPECT_EQ(run(kTaskPair, payload(R"({"a":"x"})")), ok(R"(["x","-"])"));
  EXPECT_EQ(run(kTaskPair, payload(R"({"a":"x","b":"y"})")), ok(R"(["x","y"])"));
  // A task entry also reads its arguments before the role check.
  EXPECT_EQ(run(kTaskPair, payload(R"({"b":"y"})"), app("app.tavrin.host")),
            error(R"("invalid args `a` for command `task_cmd`: command task_cmd missing required key a")"));
  EXPECT_EQ(run(kTaskPair, payload(R"({"a":"x"})"), app("app.tavrin.host")),
            error(R"("This action is unavailable in this application.")"));
}

// A failed Result, a synchronous throw and a throw inside a task each become one error answer
// carrying their message. For the synchronous case, the check in run confirms the answer came
// before returning.
TEST(CommandTasks, EveryFailureIsAnsweredOnce) {
  EXPECT_EQ(run(kTaskFails, payload("{}")), error(R"("The \"task\" failed.")"));
  EXPECT_EQ(run(kThrows, payload("{}")), error(R"("boom")"));
  EXPECT_EQ(run(kTaskThrows, payload("{}")), error(R"("task boom")"));
}

// All 64 task calls are started before any answer is awaited. Each answer must reach its own
// responder, matched through the index sent as its argument.
TEST(CommandTasks, ManyCallsAtOnceEachGetTheirAnswer) {
  constexpr int kCalls = 64;
  std::vector<std::unique_ptr<Answers>> answers;
  for (int i = 0; i < kCalls; ++i) {
    answers.push_back(std::make_unique<Answers>());
    const std::string args = R"({"a":")" + std::to_string(i) + R"("})";
    kTaskPair.run(kTaskPair, CommandCall{"task_cmd", payload(args), app(), answers.back()->responder()});
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i]->wait(), ok("[\"" + std::to_string(i) + "\",\"-\"]"));
  }
}

// Moving a responder spends the source. Later respond calls on the spent one are ignored, as is
// any answer after the first on the moved-to one, so only "1" arrives.
TEST(CommandResponder, AnswersOnlyOnce) {
  Answers answers;
  CommandResponder responder = answers.responder();
  CommandResponder moved = std::move(responder);
  EXPECT_TRUE(responder.spent());
  moved.respond(ok("1"));
  moved.respond(ok("2"));
  responder.respond(ok("3"));
  EXPECT_TRUE(moved.spent());
  EXPECT_EQ(answers.wait(), ok("1"));
}

// The mode is "host" only for the exact host identifier; any other string, including an empty one,
// counts as the player.
TEST(Dispatcher, AppModeFollowsTheIdentifierByteForByte) {
  struct Case { std::string_view identifier, mode; };
  for (const Case& c : {Case{"app.tavrin.host", R"("host")"}, Case{"app.tavrin.player", R"("player")"},
                        Case{"App.tavrin.host", R"("player")"}, Case{"app.tavrin.hos", R"("player")"},
                        Case{"app.tavrin.host ", R"("player")"}, Case{"", R"("player")"}}) {
    EXPECT_EQ(invoke("app_mode", "{}", app(std::string(c.identifier))), ok(std::string(c.mode)))
        << c.identifier;
  }
  // app_mode reads no argument: any payload will do.
  EXPECT_EQ(invoke("app_mode", "[1,2]"), ok(R"("player")"));
  EXPECT_EQ(invoke("app_mode", "null"), ok(R"("player")"));
}

// The program's commands whose answers need no files, processes or network.
TEST(Dispatcher, CommandsAnswerThroughTheTable) {
  // The refusal text the host build gives for player-only commands, including its JSON quotes.
  constexpr std::string_view kRefusal = R"("This action is unavailable in this application.")";
  struct Case { std::string_view identifier, name, args; CommandAnswer answer; };
  const Case cases[] = {
      {"app.tavrin.player", "disconnect", "{}", ok("null")},
      {"app.tavrin.player", "disconnect", "[]", ok("null")},
      {"app.tavrin.host", "disconnect", "{}", error(std::string(kRefusal))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.name, c.args, app(std::string(c.identifier))), c.answer)
        << c.name << " in " << c.identifier;
  }
}

TEST(Dispatcher, OtherNamesAreNotHandled) {
  // Near-misses, a trailing NUL, a plugin-style name, an extended name and other names with no
  // entry are all unhandled.
  for (std::string_view name : std::initializer_list<std::string_view>{"App_mode", "app_mode ", " app_mode", "app_mod", "", "x",
                                "plugin:app|version", std::string_view("app_mode\0", 9), "account_restore_",
                                "host_sign_in_codes", "a_name_longer_than_any_command"}) {
    Answers answers;
    CommandCall call{std::string(name), payload("{}"), app(), answers.responder()};
    // An unmatched call returns false, sends no answer and keeps its name and responder, so the
    // caller still owns an unspent responder.
    EXPECT_FALSE(dispatch_command(std::move(call))) << name;
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_EQ(call.name, name);  // left as it was
    EXPECT_FALSE(call.responder.spent());
    std::string expected;
    // invoke answers unhandled names with "Command <name> not found", written as a JSON string.
    json::append_string(expected, "Command " + std::string(name) + " not found");
    EXPECT_EQ(invoke(name), error(expected));
  }
}

}  // namespace
}  // namespace tavrin::shell
