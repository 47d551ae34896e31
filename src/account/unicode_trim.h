#pragma once
// Trimming of Unicode white space.
#include <string>
#include <string_view>

namespace tavrin::account {

// `text` (UTF-8) without the code points of Unicode's White_Space property at either end.
// Bytes that are not well-formed UTF-8 count as text, never as white space.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace tavrin::account
