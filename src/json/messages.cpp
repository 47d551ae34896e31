/*
 * Builds the text of JSON reader failures. The found_ helpers describe the value that was met.
 * They quote strings through quoted_for_message, so that control, invisible and ill-formed
 * characters show as escapes. The invalid_, missing_, duplicate_ and unknown_ helpers set that
 * description into a fixed sentence, and one_of joins the accepted names for the unknown field and
 * variant messages.
 */
#include "json/messages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

#include "json/number_text.h"
#include "json/value.h"

namespace tavrin::json {
namespace {

// Characters that are shown escaped rather than as themselves: format, surrogate,
// private-use and unassigned code points, and separators other than the plain space.
bool printable(UChar32 c) {
  // C0 controls are escaped, and the rest of ASCII, space included, shows as itself. DEL and
  // everything above go by their Unicode category.
  if (c < 0x20) return false;
  if (c < 0x7F) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Example: {a} gives `a`, {a, b} gives `a` or `b`, and {a, b, c} gives one of `a`, `b`, `c`. Zero
// names give "nothing", though both callers word that case themselves.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return "`" + std::string(names[0]) + "`";
    case 2:
      return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
      }
      return out;
  }
}

}  // namespace

std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, s.size(), c);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0 && !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) && printable(c)) {
      out.append(s, start, i - start);
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c < 0 ? 0xFFFD : c));
      out += buffer;
    }
  }
  out += '"';
  return out;
}

std::string found_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }
std::string found_float(double x) { return "floating point `" + float_text(x) + "`"; }
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string found_string(std::string_view s) { return "string " + quoted_for_message(s); }

std::string found_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: return std::string(found_null);
    case Value::Kind::boolean: return found_bool(*value.as_bool());
    case Value::Kind::unsigned_integer: return found_unsigned(*value.as_u64());
    case Value::Kind::negative_integer: return found_signed(*value.as_i64());
    case Value::Kind::floating: return found_float(*value.as_f64());
    case Value::Kind::string: return found_string(*value.as_string());
    case Value::Kind::array: return std::string(found_sequence);
    case Value::Kind::object: return std::string(found_map);
  }
  // Reached only for a kind outside the listed enumerators.
  return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(keys);
}

std::string unknown_variant(std::string_view key, std::span<const std::string_view> variants) {
  if (variants.empty()) return "unknown variant `" + std::string(key) + "`, there are no variants";
  return "unknown variant `" + std::string(key) + "`, expected " + one_of(variants);
}

}  // namespace tavrin::json
