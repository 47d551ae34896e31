#include "gateway/host_setup_values.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "gateway/host_files.h"
#include "storage/utf8_check.h"

namespace tavrin::gateway {
namespace {

// The code point that starts at `at` of well-formed UTF-8, and moves `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) return lead;
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t point = lead & (0x3F >> more);
  for (int i = 0; i < more; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
  return point;
}

// The first code point, and the last, of well-formed non-empty UTF-8.
char32_t first_code_point(std::string_view text) {
  std::size_t at = 0;
  return next_code_point(text, at);
}
char32_t last_code_point(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_code_point(text, start);
}

// C0, DEL and C1: what a terminal, a log or an HTTP header acts on instead of showing.
bool is_control(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// What shows as nothing at a key's end: white space as Unicode has it, every format
// character (category Cf: a zero-width joiner, a soft hyphen, a direction mark, a
// byte-order mark from a file saved by a Windows editor ...) and every other code point
// that a text's display ignores (Default_Ignorable_Code_Point: variation selectors, a
// Hangul filler ...). A key pasted from a web page often carries one. The braille pattern
// blank (U+2800) is none of these, being a symbol of its own, yet every font draws it as a
// blank, and it stands in for a space where a site trims spaces away.
constexpr char32_t kBraillePatternBlank = 0x2800;

bool is_blank(char32_t point) {
  const auto c = static_cast<UChar32>(point);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_FORMAT_CHAR ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || point == kBraillePatternBlank;
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (is_control(next_code_point(text, at))) return true;
  }
  return false;
}

constexpr std::string_view kControlExamples = " holds a control character (such as a tab, a carriage return or a NUL)";

std::string_view name_of(SunshineValue which) {
  return which == SunshineValue::user_name ? "The Sunshine user name" : "The Sunshine password";
}

}  // namespace

std::optional<std::string> host_key_refusal(std::string_view key) {
  constexpr std::string_view kKey = "The host key of this PC";
  if (key.empty()) return std::string(kEmptyHostKeyMessage);
  // The decoder's own words would give the offset of the fault, which tells the key's length.
  if (storage::utf8_error(key)) return std::string(kKey) + " is not UTF-8.";
  constexpr std::string_view kBlank =
      " a blank (a space, a tab or another character that shows as nothing); a host key has none.";
  if (is_blank(first_code_point(key))) return std::string(kKey) + " begins with" + std::string(kBlank);
  if (is_blank(last_code_point(key))) return std::string(kKey) + " ends with" + std::string(kBlank);
  if (has_control(key)) return std::string(kKey) + std::string(kControlExamples) + "; a host key has none.";
  return std::nullopt;
}

std::optional<std::string> sunshine_value_refusal(SunshineValue which, std::string_view value) {
  if (value.empty()) return std::string(name_of(which)) + " is empty.";
  if (storage::utf8_error(value)) return std::string(name_of(which)) + " is not UTF-8.";
  if (has_control(value)) return std::string(name_of(which)) + std::string(kControlExamples) + ".";
  // Sunshine's web API takes them as HTTP Basic authentication, which ends the user name at
  // its first colon (RFC 7617): the rest would be read as the start of the password.
  if (which == SunshineValue::user_name && value.find(':') != std::string_view::npos) {
    return std::string(name_of(which)) +
           " holds a colon (:), which ends a user name in Sunshine's sign-in; give Sunshine a user name without one.";
  }
  return std::nullopt;
}

std::optional<std::string> sunshine_credentials_refusal(const records::SunshineCredentials& credentials) {
  if (auto refusal = sunshine_value_refusal(SunshineValue::user_name, credentials.username)) return refusal;
  return sunshine_value_refusal(SunshineValue::password, credentials.password);
}

}  // namespace tavrin::gateway
