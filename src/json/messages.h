#pragma once
// The wording of reader failures, shared by the reader of JSON text and the reader of
// parsed values so that both say the same thing about the same problem.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::json {

class Value;

// What a reader met, as its messages describe it: "null", "boolean `true`",
// "integer `-1`", "floating point `60.0`", "string \"a\\\"b\"", "sequence", "map".
std::string found_unsigned(std::uint64_t n);
std::string found_signed(std::int64_t n);
std::string found_float(double x);
std::string found_bool(bool b);
std::string found_string(std::string_view s);
std::string found_value(const Value& value);  // a parsed value of any kind
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";

// A string in double quotation marks with quotation marks, backslashes, control
// characters and other unprintable characters escaped (\", \\, \n, \u{1b}, ...).
std::string quoted_for_message(std::string_view s);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, `c`" (or "expected `a`" / "`a` or `b`").
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// The same wording for an unknown variant of a one-key object.
std::string unknown_variant(std::string_view key, std::span<const std::string_view> variants);

// The texts of malformed JSON.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace tavrin::json
