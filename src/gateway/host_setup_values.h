#pragma once
// What the set-up lets into the gateway's files. The gateway uses the host key exactly as
// stored (a blank at its end would sign every connection ticket with the wrong key) and
// hands Sunshine's user name and password to its web API as they are; so a value that
// cannot work is refused when it is entered, before anything is written, with a message
// that names the value and never shows it (nor its length).
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"

namespace tavrin::gateway {

// Nothing when `key` can be a host key; otherwise why not: empty, not UTF-8, a blank at
// either end (white space, or another character that shows as nothing: a format character
// such as a zero-width joiner or a byte-order mark, any default-ignorable code point, the
// braille pattern blank), or a control character anywhere (C0, DEL, C1: a carriage
// return, a tab, a NUL ...).
std::optional<std::string> host_key_refusal(std::string_view key);

enum class SunshineValue { user_name, password };

// Nothing when `value` can be Sunshine's user name or password; otherwise why not: empty,
// not UTF-8, a control character anywhere, or (the user name) a colon. Blanks are
// Sunshine's business and are kept.
std::optional<std::string> sunshine_value_refusal(SunshineValue which, std::string_view value);

// The same for both values of a record read back from its JSON form.
std::optional<std::string> sunshine_credentials_refusal(const records::SunshineCredentials& credentials);

}  // namespace tavrin::gateway
