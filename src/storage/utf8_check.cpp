/*
 * Checks UTF-8 one sequence at a time. sequence_width gives each sequence's length from its lead
 * byte, or 0 for a byte that cannot lead. second_byte_fits narrows the second byte for the leads
 * whose range differs. utf8_error stops at the first fault.
 */
#include "storage/utf8_check.h"

#include <cstddef>
#include <cstdint>

namespace tavrin::storage {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in; it rules out overlong forms,
// surrogates and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    // E0 needs A0–BF (no overlong three-byte forms), ED 80–9F (no surrogates), F0 90–BF (no
    // overlong four-byte forms), F4 80–8F (nothing above U+10FFFF).
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

std::size_t sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong two-byte forms; F5–FF and
  // continuation bytes also give 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t start = at;
    const std::size_t width = sequence_width(bytes[at]);
    auto invalid = [&](std::size_t length) {
      return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
             std::to_string(start);
    };
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      // Running out of bytes mid-sequence is reported as incomplete: E2 82 ending the text at
      // index 5 gives "from index 5".
      if (start + k >= size) return "incomplete utf-8 byte sequence from index " + std::to_string(start);
      const std::uint8_t byte = bytes[start + k];
      const bool fits = k == 1 ? second_byte_fits(bytes[start], byte) : is_continuation(byte);
      // k counts the bytes before the bad one: E2 41 at index 3 fails at k = 1, giving "sequence
      // of 1 bytes from index 3".
      if (!fits) return invalid(k);
    }
    at = start + width;
  }
  return std::nullopt;
}

}  // namespace tavrin::storage
