// Reading secrets: lines as a Windows file ends them, no secret read where echo stays on,
// answers at a terminal that only Enter ends, and the signals caught while one is asked.
#include "platform/secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"

namespace tavrin::platform {
namespace {

// A pipe holding `input`, its write end closed.
UniqueFd pipe_with(const std::string& input) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

TEST(SecretInput, ACarriageReturnBeforeTheLineFeedEndsTheLine) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"key\r\nuser\r\npass\r\n", {"key", "user", "pass"}},  // a file saved on Windows
      {"key\nuser\n", {"key", "user"}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},       // a CR inside is the line's, for the caller to judge
      {"key\r", {"key\r"}},       // and so is one without a line feed after it
      {"key\r\r\n", {"key\r"}},   // only the one right before the line feed is the end's
      {"key\n\rnext", {"key", "\rnext"}},
  };
  for (const Case& c : cases) {
    UniqueFd in = pipe_with(c.input);
    std::vector<std::string> read;
    for (;;) {
      auto line = read_secret_line(in.get());
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      read.push_back((*line)->text());
    }
    EXPECT_EQ(read, c.lines) << ::testing::PrintToString(c.input);
  }
}

// A file saved as "UTF-8 with BOM" starts with the mark: where the line starts the input, it
// is the file's and is skipped; anywhere else, and when told to keep it, it is the line's.
TEST(SecretInput, AByteOrderMarkThatStartsTheInputIsSkippedWhereToldTo) {
  const std::string mark = "\xef\xbb\xbf";
  struct Case {
    std::string input;
    ByteOrderMark first_line;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {mark + "key\r\nuser\r\n", ByteOrderMark::skipped, {"key", "user"}},
      {mark + "key\n" + mark + "user\n", ByteOrderMark::skipped, {"key", mark + "user"}},  // only at the start
      {mark + mark + "key\n", ByteOrderMark::skipped, {mark + "key"}},                    // one mark only
      {mark + "\n", ByteOrderMark::skipped, {""}},
      {mark, ByteOrderMark::skipped, {""}},
      {"\xef\xbb" "key\n", ByteOrderMark::skipped, {"\xef\xbb" "key"}},  // not a whole mark
      {"k" + mark + "ey\n", ByteOrderMark::skipped, {"k" + mark + "ey"}},
      {mark + "key\n", ByteOrderMark::kept, {mark + "key"}},
  };
  for (const Case& c : cases) {
    UniqueFd in = pipe_with(c.input);
    std::vector<std::string> read;
    for (ByteOrderMark mark_at_start = c.first_line;; mark_at_start = ByteOrderMark::kept) {
      auto line = read_secret_line(in.get(), mark_at_start);
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      read.push_back((*line)->text());
    }
    EXPECT_EQ(read, c.lines) << ::testing::PrintToString(c.input);
  }
}

TEST(SecretInput, NoSecretIsAskedWhereEchoCannotBeTurnedOff) {
  // A pipe has no echo to turn off: the answer would have been shown on a terminal that
  // refused the change, so nothing is read.
  UniqueFd in = pipe_with("hunter2\n");
  UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(out);
  auto answer = SecretPrompt::on(in.get(), out.get()).ask("Password: ", "Type it again.");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("This terminal cannot hide what is typed (")) << answer.error();
  EXPECT_TRUE(answer.error().ends_with("), so no secret is asked on it: give it on standard input instead."))
      << answer.error();
  EXPECT_EQ(answer.error().find("hunter2"), std::string::npos);
  // The line is still there, unread.
  auto line = read_secret_line(in.get());
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->text(), "hunter2");
}


// Asks a question on a terminal of the test's own, from another thread. Once echo is off,
// `while_asking` runs and `typed` is typed; the answer, and the terminal's echo after it.
struct Asked {
  std::optional<Result<std::optional<SecretText>>> answer;
  bool echo_after = false;
};
Asked ask_on_a_terminal(const std::string& typed, const std::function<void()>& while_asking = [] {}) {
  Asked asked;
  int master_fd = -1;
  int terminal_fd = -1;
  EXPECT_EQ(::openpty(&master_fd, &terminal_fd, nullptr, nullptr, nullptr), 0);
  UniqueFd master(master_fd);
  UniqueFd terminal(terminal_fd);
  std::thread asking([&] { asked.answer = SecretPrompt::on(terminal.get(), terminal.get()).ask("Password: ", "Again."); });
  const bool echo_off = ::tavrin::testing::eventually([&] {
    struct termios settings {};
    return ::tcgetattr(master.get(), &settings) == 0 && !(settings.c_lflag & ECHO);
  });
  EXPECT_TRUE(echo_off);
  if (echo_off) {
    while_asking();
    EXPECT_EQ(::write(master.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  } else {
    master.reset();  // the read ends
  }
  asking.join();
  struct termios settings {};
  asked.echo_after = ::tcgetattr(terminal.get(), &settings) == 0 && (settings.c_lflag & ECHO);
  return asked;
}

// At a terminal only Enter ends an answer: input that ends without one (Ctrl-D after part
// of an answer hands read() that part, a second one ends the input) is no answer, unlike a
// file's last line.
TEST(SecretInput, AtATerminalOnlyEnterEndsAnAnswer) {
  struct Case {
    std::string typed;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"new-pa\x04\x04", std::nullopt},
      {"\x04", std::nullopt},
      {"new-pa\x04" "ss\n", "new-pass"},  // Ctrl-D inside an answer ends no input
      {"new-pass\n", "new-pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    const Asked asked = ask_on_a_terminal(c.typed);
    ASSERT_TRUE(asked.answer && *asked.answer) << (asked.answer ? asked.answer->error() : "");
    const auto& answer = **asked.answer;
    EXPECT_EQ(answer.has_value(), c.answer.has_value());
    if (answer && c.answer) {
      EXPECT_EQ(answer->text(), *c.answer);
    }
    EXPECT_TRUE(asked.echo_after);
  }
  // On standard input that is not a terminal, a last line without its line feed counts.
  UniqueFd in = pipe_with("new-pa");
  auto line = read_secret_line(in.get());
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->text(), "new-pa");
}

// A signal's name, the real-time ones by their place from SIGRTMIN or SIGRTMAX.
std::string signal_name(int signal_number) {
  if (const char* abbreviation = ::sigabbrev_np(signal_number)) return std::string("SIG") + abbreviation;
  if (signal_number == SIGRTMAX) return "SIGRTMAX";
  return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
}

volatile sig_atomic_t g_test_handler_calls = 0;
void test_handler(int) { g_test_handler_calls = g_test_handler_calls + 1; }

// While it asks, the prompt catches the signals that would end the process at their default
// action (to give the terminal its settings back first), the real-time ones among them, and
// only those: an ignored signal stays ignored, a handler installed by someone else stays
// theirs. Afterwards every disposition is as it was.
TEST(SecretInput, CatchesOnlySignalsLeftAtTheirDefaultWhileAsking) {
  struct Case {
    int signal;
    void (*before)(int);
    bool caught;
  };
  const Case cases[] = {
      {SIGUSR1, SIG_DFL, true},      {SIGALRM, SIG_DFL, true},   {SIGRTMIN, SIG_DFL, true},
      {SIGRTMAX, SIG_DFL, true},     {SIGHUP, SIG_IGN, false},   {SIGPIPE, SIG_IGN, false},
      {SIGUSR2, test_handler, false}, {SIGXCPU, test_handler, false}, {SIGTSTP, SIG_DFL, true},
      {SIGTTOU, SIG_IGN, false},
  };
  g_test_handler_calls = 0;
  std::vector<struct sigaction> test_programs(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    struct sigaction set {};
    set.sa_handler = cases[i].before;
    ASSERT_EQ(::sigaction(cases[i].signal, &set, &test_programs[i]), 0);
  }
  auto handler_of = [](int signal_number) {
    struct sigaction now {};
    EXPECT_EQ(::sigaction(signal_number, nullptr, &now), 0);
    return now.sa_handler;
  };
  const Asked asked = ask_on_a_terminal("x\n", [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(signal_name(c.signal));
      if (c.caught) {
        EXPECT_NE(handler_of(c.signal), c.before);
        EXPECT_NE(handler_of(c.signal), SIG_IGN);
      } else {
        EXPECT_EQ(handler_of(c.signal), c.before);
      }
    }
    // The test's own handler still runs (raised only where it is still there: any other
    // would end the test program).
    if (handler_of(SIGUSR2) == test_handler) {
      ::raise(SIGUSR2);
      EXPECT_EQ(g_test_handler_calls, 1);
    }
  });
  ASSERT_TRUE(asked.answer && *asked.answer && **asked.answer);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(signal_name(cases[i].signal));
    EXPECT_EQ(handler_of(cases[i].signal), cases[i].before);
    ::sigaction(cases[i].signal, &test_programs[i], nullptr);
  }
}

}  // namespace
}  // namespace tavrin::platform
