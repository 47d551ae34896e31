/*
 * Checks utf8_error on both sides: well-formed text, the empty string included, gives no error,
 * while each malformed input gives a message about its first fault only.
 */
#include "storage/utf8_check.h"

#include <gtest/gtest.h>

namespace tavrin::storage {
namespace {

TEST(Utf8Check, AcceptsWellFormedText) {
  for (std::string_view text : {"", "token", "caf\xC3\xA9", "\xE2\x80\x93", "\xF0\x9F\x8E\xAE", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_EQ(utf8_error(text), std::nullopt) << text;
  }
}

TEST(Utf8Check, DescribesTheFirstFault) {
  struct Case {
    std::string_view bytes;
    const char* message;
  };
  const Case cases[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},// above U+10FFFF
      {"x\xE2\x80y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x8E!", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"abc\xE2\x80", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  // A bad sequence is reported with the number of bytes taken before it failed and its start
  // index; a sequence still open when the input ends is reported as incomplete instead.
  for (const auto& c : cases) {
    auto error = utf8_error(c.bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.message);
  }
}

}  // namespace
}  // namespace tavrin::storage
