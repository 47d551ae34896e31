// Reading secrets: lines as a Windows file ends them, and no secret read where echo stays on.
#include "platform/secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace tavrin::platform
