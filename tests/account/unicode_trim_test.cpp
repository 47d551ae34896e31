#include "account/unicode_trim.h"

#include <gtest/gtest.h>

namespace tavrin::account {
namespace {

TEST(TrimUnicodeWhiteSpace, TrimsWhiteSpaceCodePointsAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ada", "ada"},
      {"  ada \t\r\n", "ada"},
      {"\u00a0ada\u3000", "ada"},          // no-break space, ideographic space
      {"\u2003\u2028a d a\u0085", "a d a"},  // em space, line separator, next line
      {"\u200bada\u200b", "\u200bada\u200b"},  // a zero-width space is no white space
      {"\xff ada \xfe", "\xff ada \xfe"},      // malformed bytes count as text
      {" \xc3", "\xc3"},                       // so does a cut-off sequence
      {" \u00a0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrin::account
