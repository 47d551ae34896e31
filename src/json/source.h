#pragma once
// Reading records field by field from either JSON text or a parsed value. A record's
// reader is written once against `Source`; the text form streams its members in document
// order (a key met twice is refused) and gives every failure a position, the parsed form
// sees each key once in ascending order and gives no position. Both word every failure
// the same way.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/read_error.h"
#include "json/text_reader.h"
#include "json/value.h"

namespace tavrin::json {

// How a record appears in JSON: an object of its fields under their keys, or an array of
// the field values in field order.
struct RecordShape {
  std::string_view name;                   // a wrong kind is refused against "struct <name>"
  std::span<const std::string_view> keys;  // in field order, at most 32
  bool refuse_unknown_keys = false;        // otherwise other keys are skipped
  std::uint32_t may_be_absent = 0;         // bit i: field i may be missing from the object
  std::uint32_t may_end_early = 0;         // bit i: the array may end before field i
};

class Source {
 public:
  virtual ~Source() = default;
  // Reads the value of field `field` (its index in the shape's keys) from `value`.
  using FieldReader = std::function<ReadResult<void>(std::size_t field, Source& value)>;
  using ElementReader = std::function<ReadResult<void>(Source& element)>;

  // An integer from 0 to `max`; `what` names the type in messages ("u8").
  virtual ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view what) = 0;
  virtual ReadResult<bool> read_bool() = 0;
  // A string; `what` names what was wanted when the value is no string ("a string").
  virtual ReadResult<std::string> read_string(std::string_view what) = 0;
  // For an optional value: true when the value is null (it is then consumed).
  virtual ReadResult<bool> read_null() = 0;
  // An array, each element handed to `element`; `what` as for read_string.
  virtual ReadResult<void> read_sequence(std::string_view what, const ElementReader& element) = 0;
  // A record in object or array form. Checks keys, duplicates, missing fields and lengths;
  // `field` reads each value present.
  virtual ReadResult<void> read_record(const RecordShape& shape, const FieldReader& field) = 0;
  // Any value, kept as it is.
  virtual ReadResult<Value> read_value() = 0;
  // Gives a failure found in a value just read (an address that does not parse) the
  // position of that value.
  virtual ReadError place(ReadError failure) const = 0;
};

class TextSource final : public Source {
 public:
  explicit TextSource(TextReader& reader) : reader_(reader) {}
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view what) override;
  ReadResult<bool> read_bool() override;
  ReadResult<std::string> read_string(std::string_view what) override;
  ReadResult<bool> read_null() override;
  ReadResult<void> read_sequence(std::string_view what, const ElementReader& element) override;
  ReadResult<void> read_record(const RecordShape& shape, const FieldReader& field) override;
  ReadResult<Value> read_value() override;
  ReadError place(ReadError failure) const override { return reader_.fix(std::move(failure)); }

 private:
  ReadResult<void> record_members(const RecordShape& shape, const FieldReader& field);
  ReadResult<void> record_elements(const RecordShape& shape, const FieldReader& field);
  TextReader& reader_;
};

class ValueSource final : public Source {
 public:
  // Reads `value`, which must outlive the source.
  // `set_aside`: the value was first set aside by an enclosing record and is read
  // afterwards (the account beside a sign-in token); an array with more elements than the
  // record has fields is then refused against "<n> elements in sequence".
  explicit ValueSource(const Value& value, bool set_aside = false) : value_(value), set_aside_(set_aside) {}
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view what) override;
  ReadResult<bool> read_bool() override;
  ReadResult<std::string> read_string(std::string_view what) override;
  ReadResult<bool> read_null() override;
  ReadResult<void> read_sequence(std::string_view what, const ElementReader& element) override;
  ReadResult<void> read_record(const RecordShape& shape, const FieldReader& field) override;
  ReadResult<Value> read_value() override { return value_; }
  ReadError place(ReadError failure) const override { return failure; }

 private:
  const Value& value_;
  bool set_aside_;
};

// Typed readers of the common field types.
ReadResult<std::uint8_t> read_u8(Source& source);
ReadResult<std::uint16_t> read_u16(Source& source);
ReadResult<std::uint32_t> read_u32(Source& source);
ReadResult<std::uint64_t> read_u64(Source& source);
ReadResult<bool> read_bool(Source& source);
ReadResult<std::string> read_string(Source& source);
// An array of strings, in order, duplicates kept.
ReadResult<std::vector<std::string>> read_string_list(Source& source);
// An array of strings as a set: a repeated string is kept once.
ReadResult<std::set<std::string>> read_string_set(Source& source);

// null gives none; any other value is read with `inner`.
template <class Inner>
auto read_optional(Source& source, Inner inner) -> ReadResult<std::optional<typename decltype(inner(source))::value_type>> {
  using T = typename decltype(inner(source))::value_type;
  auto is_null = source.read_null();
  if (!is_null) return Unexpected(std::move(is_null).error());
  if (*is_null) return std::optional<T>();
  auto value = inner(source);
  if (!value) return Unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

// Reads one record from JSON text holding exactly one value with only white space around
// it; a failure is the message with its position.
template <class Reader>
auto read_from_text(std::string_view text, Reader read) -> Result<typename decltype(read(std::declval<Source&>()))::value_type> {
  TextReader reader(text);
  TextSource source(reader);
  auto record = read(source);
  if (!record) return fail(record.error().text());
  if (auto end = reader.end(); !end) return fail(end.error().text());
  return std::move(*record);
}

// Reads one record from a parsed value; a failure is the message alone.
template <class Reader>
auto read_from_value(const Value& value, Reader read) -> Result<typename decltype(read(std::declval<Source&>()))::value_type> {
  ValueSource source(value);
  auto record = read(source);
  if (!record) return fail(record.error().text());
  return std::move(*record);
}

}  // namespace tavrin::json
