#include "json/source.h"

#include <algorithm>
#include <limits>

#include "json/messages.h"

namespace tavrin::json {
namespace {

constexpr std::size_t kNotAField = static_cast<std::size_t>(-1);

std::size_t field_of(const RecordShape& shape, std::string_view key) {
  auto it = std::find(shape.keys.begin(), shape.keys.end(), key);
  return it == shape.keys.end() ? kNotAField : static_cast<std::size_t>(it - shape.keys.begin());
}

bool has_bit(std::uint32_t bits, std::size_t i) { return (bits >> i) & 1u; }

std::string record_description(const RecordShape& shape) { return "struct " + std::string(shape.name); }

std::string array_form_description(const RecordShape& shape) {
  const std::size_t n = shape.keys.size();
  return record_description(shape) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// After the last member: the first required field missing, in field order.
ReadResult<void> check_missing(const RecordShape& shape, std::uint32_t seen) {
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (!has_bit(seen, i) && !has_bit(shape.may_be_absent, i)) return read_failure(missing_field(shape.keys[i]));
  }
  return {};
}

}  // namespace

// ---- JSON text -------------------------------------------------------------------------

ReadResult<std::uint64_t> TextSource::read_unsigned(std::uint64_t max, std::string_view what) {
  auto c = reader_.skip_whitespace();
  if (!c) return Unexpected(reader_.peek_error(syntax::eof_value));
  ReadResult<Number> number = Number{};
  if (*c == '-') {
    reader_.eat();
    number = reader_.parse_number(false);
  } else if (*c >= '0' && *c <= '9') {
    number = reader_.parse_number(true);
  } else {
    return Unexpected(reader_.invalid_type_here(what));
  }
  if (!number) return Unexpected(std::move(number).error());
  switch (number->kind) {
    case Number::Kind::unsigned_integer:
      if (number->u <= max) return number->u;
      return Unexpected(reader_.error(invalid_value(number->found(), what)));
    case Number::Kind::negative_integer:
      return Unexpected(reader_.error(invalid_value(number->found(), what)));
    case Number::Kind::floating:
      break;
  }
  return Unexpected(reader_.error(invalid_type(number->found(), what)));
}

ReadResult<bool> TextSource::read_bool() {
  auto c = reader_.skip_whitespace();
  if (!c) return Unexpected(reader_.peek_error(syntax::eof_value));
  if (*c == 't' || *c == 'f') {
    reader_.eat();
    auto ident = reader_.parse_ident(*c == 't' ? "rue" : "alse");
    if (!ident) return Unexpected(std::move(ident).error());
    return *c == 't';
  }
  return Unexpected(reader_.invalid_type_here("a boolean"));
}

ReadResult<std::string> TextSource::read_string(std::string_view what) {
  auto c = reader_.skip_whitespace();
  if (!c) return Unexpected(reader_.peek_error(syntax::eof_value));
  if (*c != '"') return Unexpected(reader_.invalid_type_here(what));
  reader_.eat();
  auto s = reader_.parse_string();
  if (!s) return Unexpected(std::move(s).error());
  return std::string(*s);
}

ReadResult<bool> TextSource::read_null() {
  if (reader_.skip_whitespace() != 'n') return false;
  reader_.eat();
  auto ident = reader_.parse_ident("ull");
  if (!ident) return Unexpected(std::move(ident).error());
  return true;
}

ReadResult<void> TextSource::read_sequence(std::string_view what, const ElementReader& element) {
  auto c = reader_.skip_whitespace();
  if (!c) return Unexpected(reader_.peek_error(syntax::eof_value));
  if (*c != '[') return Unexpected(reader_.invalid_type_here(what));
  if (auto entered = reader_.enter_nested(); !entered) return entered;
  reader_.eat();
  bool first = true;
  ReadResult<void> result;
  while (true) {
    auto more = reader_.has_next_element(first);
    if (!more) {
      result = Unexpected(std::move(more).error());
      break;
    }
    if (!*more) break;
    result = element(*this);
    if (!result) break;
  }
  reader_.leave_nested();
  if (!result) {
    if (result.error().positioned()) return result;
    (void)reader_.end_array();
    return Unexpected(reader_.fix(std::move(result).error()));
  }
  return reader_.end_array();
}

ReadResult<void> TextSource::read_record(const RecordShape& shape, const FieldReader& field) {
  auto c = reader_.skip_whitespace();
  if (!c) return Unexpected(reader_.peek_error(syntax::eof_value));
  if (*c != '[' && *c != '{') return Unexpected(reader_.invalid_type_here(record_description(shape)));
  const bool object = *c == '{';
  if (auto entered = reader_.enter_nested(); !entered) return entered;
  reader_.eat();
  auto result = object ? record_members(shape, field) : record_elements(shape, field);
  reader_.leave_nested();
  if (!result) {
    if (result.error().positioned()) return result;
    // A failure of the record as a whole (a missing, unknown or repeated key, a short
    // array) is placed after the closing bracket is looked for.
    (void)(object ? reader_.end_object() : reader_.end_array());
    return Unexpected(reader_.fix(std::move(result).error()));
  }
  return object ? reader_.end_object() : reader_.end_array();
}

ReadResult<void> TextSource::record_members(const RecordShape& shape, const FieldReader& field) {
  std::uint32_t seen = 0;
  bool first = true;
  while (true) {
    auto more = reader_.has_next_key(first);
    if (!more) return Unexpected(std::move(more).error());
    if (!*more) break;
    reader_.eat();
    auto key = reader_.parse_string();
    if (!key) return Unexpected(std::move(key).error());
    const std::size_t i = field_of(shape, *key);
    if (i == kNotAField) {
      if (shape.refuse_unknown_keys) return read_failure(unknown_field(*key, shape.keys));
      if (auto colon = reader_.object_colon(); !colon) return colon;
      if (auto skipped = reader_.ignore_value(); !skipped) return skipped;
      continue;
    }
    if (has_bit(seen, i)) return read_failure(duplicate_field(shape.keys[i]));
    seen |= 1u << i;
    if (auto colon = reader_.object_colon(); !colon) return colon;
    if (auto read = field(i, *this); !read) return read;
  }
  return check_missing(shape, seen);
}

ReadResult<void> TextSource::record_elements(const RecordShape& shape, const FieldReader& field) {
  bool first = true;
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    auto more = reader_.has_next_element(first);
    if (!more) return Unexpected(std::move(more).error());
    if (!*more) {
      if (has_bit(shape.may_end_early, i)) continue;
      return read_failure(invalid_length(i, array_form_description(shape)));
    }
    if (auto read = field(i, *this); !read) return read;
  }
  return {};
}

ReadResult<Value> TextSource::read_value() { return reader_.read_value(); }

// ---- parsed value ----------------------------------------------------------------------

ReadResult<std::uint64_t> ValueSource::read_unsigned(std::uint64_t max, std::string_view what) {
  switch (value_.kind()) {
    case Value::Kind::unsigned_integer:
      if (*value_.as_u64() <= max) return *value_.as_u64();
      [[fallthrough]];
    case Value::Kind::negative_integer:
      return read_failure(invalid_value(found_value(value_), what));
    default:
      return read_failure(invalid_type(found_value(value_), what));
  }
}

ReadResult<bool> ValueSource::read_bool() {
  if (auto b = value_.as_bool()) return *b;
  return read_failure(invalid_type(found_value(value_), "a boolean"));
}

ReadResult<std::string> ValueSource::read_string(std::string_view what) {
  if (auto* s = value_.as_string()) return *s;
  return read_failure(invalid_type(found_value(value_), what));
}

ReadResult<bool> ValueSource::read_null() { return value_.is_null(); }

ReadResult<void> ValueSource::read_sequence(std::string_view what, const ElementReader& element) {
  const Array* array = value_.as_array();
  if (!array) return read_failure(invalid_type(found_value(value_), what));
  for (const Value& e : *array) {
    ValueSource source(e, set_aside_);
    if (auto read = element(source); !read) return read;
  }
  return {};
}

ReadResult<void> ValueSource::read_record(const RecordShape& shape, const FieldReader& field) {
  if (const Object* object = value_.as_object()) {
    std::uint32_t seen = 0;
    for (const auto& [key, member] : *object) {
      const std::size_t i = field_of(shape, key);
      if (i == kNotAField) {
        if (shape.refuse_unknown_keys) return read_failure(unknown_field(key, shape.keys));
        continue;
      }
      seen |= 1u << i;
      ValueSource source(member, set_aside_);
      if (auto read = field(i, source); !read) return read;
    }
    return check_missing(shape, seen);
  }
  if (const Array* array = value_.as_array()) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (taken == array->size()) {
        if (has_bit(shape.may_end_early, i)) continue;
        return read_failure(invalid_length(i, array_form_description(shape)));
      }
      ValueSource source((*array)[taken++], set_aside_);
      if (auto read = field(i, source); !read) return read;
    }
    if (taken < array->size()) {
      if (!set_aside_) return read_failure(invalid_length(array->size(), "fewer elements in array"));
      return read_failure(invalid_length(
          array->size(), taken == 1 ? std::string("1 element in sequence") : std::to_string(taken) + " elements in sequence"));
    }
    return {};
  }
  return read_failure(invalid_type(found_value(value_), record_description(shape)));
}

// ---- typed readers ---------------------------------------------------------------------

ReadResult<std::uint8_t> read_u8(Source& source) {
  auto n = source.read_unsigned(std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!n) return Unexpected(std::move(n).error());
  return static_cast<std::uint8_t>(*n);
}

ReadResult<std::uint16_t> read_u16(Source& source) {
  auto n = source.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return Unexpected(std::move(n).error());
  return static_cast<std::uint16_t>(*n);
}

ReadResult<std::uint32_t> read_u32(Source& source) {
  auto n = source.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return Unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

ReadResult<std::uint64_t> read_u64(Source& source) {
  return source.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<bool> read_bool(Source& source) { return source.read_bool(); }

ReadResult<std::string> read_string(Source& source) { return source.read_string("a string"); }

ReadResult<std::vector<std::string>> read_string_list(Source& source) {
  std::vector<std::string> list;
  auto read = source.read_sequence("a sequence", [&](Source& element) -> ReadResult<void> {
    auto s = element.read_string("a string");
    if (!s) return Unexpected(std::move(s).error());
    list.push_back(std::move(*s));
    return {};
  });
  if (!read) return Unexpected(std::move(read).error());
  return list;
}

ReadResult<std::set<std::string>> read_string_set(Source& source) {
  std::set<std::string> set;
  auto read = source.read_sequence("a sequence", [&](Source& element) -> ReadResult<void> {
    auto s = element.read_string("a string");
    if (!s) return Unexpected(std::move(s).error());
    set.insert(std::move(*s));
    return {};
  });
  if (!read) return Unexpected(std::move(read).error());
  return set;
}

}  // namespace tavrin::json
