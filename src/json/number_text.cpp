#include "json/number_text.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace tavrin::json {

std::string float_text(double value) {
  assert(std::isfinite(value));
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits and the decimal exponent, from the scientific form
  // "d.ddde±x".
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                 std::chars_format::scientific);
  assert(ec == std::errc());
  std::string digits;
  const char* p = buffer;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, static_cast<const char*>(end), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits[0 .. point) stand before the decimal point
  const int zeros = point - length;

  if (zeros >= 0 && point <= 16) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e30, 1.234e33, 1e-7
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace tavrin::json
