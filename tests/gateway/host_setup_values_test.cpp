// What the set-up lets into the gateway's files: the host key's ends, Sunshine's user name.
#include "gateway/host_setup_values.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace tavrin::gateway {
namespace {

constexpr const char* kKey = "host-key-7f3a9c1e5b";

const std::string kBegins =
    "The host key of this PC begins with a blank (a space, a tab or another character that shows as nothing); a "
    "host key has none.";
const std::string kEnds =
    "The host key of this PC ends with a blank (a space, a tab or another character that shows as nothing); a host "
    "key has none.";

std::string utf8(char32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// Characters that show as nothing, as a page or an editor leaves them at a pasted key's end.
TEST(HostSetupValues, AKeyEndingInACharacterThatShowsAsNothingIsRefused) {
  struct Case {
    const char* what;
    char32_t point;
  };
  const Case cases[] = {
      {"a space", 0x20},
      {"a no-break space", 0xA0},
      {"an ideographic space", 0x3000},
      {"a zero-width space", 0x200B},
      {"a zero-width non-joiner", 0x200C},
      {"a zero-width joiner", 0x200D},
      {"a word joiner", 0x2060},
      {"a soft hyphen", 0xAD},
      {"a left-to-right mark", 0x200E},
      {"a right-to-left mark", 0x200F},
      {"an Arabic letter mark", 0x61C},
      {"a Mongolian vowel separator", 0x180E},
      {"a byte-order mark", 0xFEFF},
      {"an invisible plus", 0x2064},
      {"a bidirectional isolate", 0x2066},
      {"a combining grapheme joiner", 0x34F},
      {"a variation selector", 0xFE0F},
      {"a Hangul filler", 0x3164},
      {"a halfwidth Hangul filler", 0xFFA0},
      {"a tag character", 0xE0041},
      {"an unassigned default-ignorable code point", 0xE0FFF},
      // Neither white space, nor a format character, nor default-ignorable: a symbol that
      // every font draws blank.
      {"a braille pattern blank", 0x2800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_key_refusal(kKey + utf8(c.point)), kEnds) << c.what;
    EXPECT_EQ(host_key_refusal(utf8(c.point) + kKey), kBegins) << c.what;
  }
}

// Every format character and every default-ignorable code point, whatever Unicode adds.
TEST(HostSetupValues, EveryFormatCharacterAndDefaultIgnorableCodePointIsRefusedAtAKeysEnds) {
  int seen = 0;
  for (char32_t point = 0x80; point <= 0x10FFFF; ++point) {
    if (point >= 0xD800 && point <= 0xDFFF) continue;
    const auto c = static_cast<UChar32>(point);
    if (u_charType(c) != U_FORMAT_CHAR && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    ++seen;
    const std::string mark = utf8(point);
    ASSERT_EQ(host_key_refusal(kKey + mark), kEnds) << std::hex << static_cast<std::uint32_t>(point);
    ASSERT_EQ(host_key_refusal(mark + kKey), kBegins) << std::hex << static_cast<std::uint32_t>(point);
  }
  EXPECT_GT(seen, 4000);  // the whole set was walked: the tag and unassigned ranges alone hold thousands
}

TEST(HostSetupValues, WhatShowsAtAKeysEndsOrSitsInsideIsKept) {
  const std::string keys[] = {
      kKey,
      "key-\xc3\xa9",                                  // a letter with an accent
      "key-e\xcc\x81",                                 // a combining accent: it shows, on the letter before
      "key-\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",  // a zero-width joiner inside an emoji sequence
      "a\xe2\x80\x8b" "b",                             // a zero-width space inside
      "key:with:colons",
      "key-\xe2\xa0\x81",                              // a braille pattern with a dot: it shows
      "-",
  };
  for (const std::string& key : keys) EXPECT_EQ(host_key_refusal(key), std::nullopt) << key;
}

// Sunshine's web API takes them as HTTP Basic authentication: the user name ends at its
// first colon, the password may hold any.
TEST(HostSetupValues, AColonIsRefusedInTheUserNameAlone) {
  const std::string colon =
      "The Sunshine user name holds a colon (:), which ends a user name in Sunshine's sign-in; give Sunshine a user "
      "name without one.";
  struct Case {
    std::string value;
    std::optional<std::string> user_name;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"admin:x", colon, std::nullopt},
      {":", colon, std::nullopt},
      {"admin:", colon, std::nullopt},
      {":admin", colon, std::nullopt},
      {"admin", std::nullopt, std::nullopt},
      {" admin ", std::nullopt, std::nullopt},  // blanks are Sunshine's business
      {"admin\xef\xbc\x9a" "x", std::nullopt, std::nullopt},  // a fullwidth colon is no colon to Sunshine
      {"", "The Sunshine user name is empty.", "The Sunshine password is empty."},
      {"a:\t", "The Sunshine user name holds a control character (such as a tab, a carriage return or a NUL).",
       "The Sunshine password holds a control character (such as a tab, a carriage return or a NUL)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sunshine_value_refusal(SunshineValue::user_name, c.value), c.user_name) << c.value;
    EXPECT_EQ(sunshine_value_refusal(SunshineValue::password, c.value), c.password) << c.value;
  }
  EXPECT_EQ(sunshine_credentials_refusal({"admin:x", "p"}), colon);
  EXPECT_EQ(sunshine_credentials_refusal({"admin", "x:p"}), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gateway
