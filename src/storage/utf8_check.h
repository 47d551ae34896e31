#pragma once
// Validation of stored text that must be UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::storage {

// None when `bytes` is well-formed UTF-8; otherwise the decoder's description of the first
// fault, such as "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tavrin::storage
