/*
 * Each reader looks up one key in a command's argument object, first through required for
 * presence, then checks its JSON type and converts it. Every failure returns a message built by
 * invalid_args, so all errors share one prefix naming the key and the command. Only optional_text
 * accepts a missing or null value; the others fail on absence.
 */
#include "shell/builtin_args.h"

namespace tavrin::shell::builtin {

namespace {

// E.g. key "x" of command "monitor_from_point" gives "invalid args `x` for command
// `monitor_from_point`: invalid type, expected a number".
Unexpected<std::string> wrong_type(std::string_view key, std::string_view command, std::string_view expected) {
  return fail(invalid_args(key, command, "invalid type, expected " + std::string(expected)));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(inner);
  return text;
}

Result<const json::Value*> required(const json::Value& args, std::string_view key, std::string_view command) {
  const json::Value* value = args.find(key);
  if (value == nullptr) {
    std::string inner = "command ";
    // The inner text repeats the command and key, e.g. "invalid args `event` for command `listen`:
    // command listen missing required key event".
    inner.append(command).append(" missing required key ").append(key);
    return fail(invalid_args(key, command, inner));
  }
  return value;
}

Result<std::string> text(const json::Value& args, std::string_view key, std::string_view command) {
  auto value = required(args, key, command);
  if (!value) return fail(std::move(value).error());
  const std::string* s = (*value)->as_string();
  if (s == nullptr) return wrong_type(key, command, "a string");
  return *s;
}

Result<std::optional<std::string>> optional_text(const json::Value& args, std::string_view key,
                                                 std::string_view command) {
  const json::Value* value = args.find(key);
  // A null value counts as absent here, but a present value of another type, such as 5, is still
  // an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const std::string* s = value->as_string();
  if (s == nullptr) return wrong_type(key, command, "a string");
  return std::optional<std::string>(*s);
}

Result<std::vector<std::string>> texts(const json::Value& args, std::string_view key, std::string_view command) {
  auto value = required(args, key, command);
  if (!value) return fail(std::move(value).error());
  const json::Array* items = (*value)->as_array();
  if (items == nullptr) return wrong_type(key, command, "a sequence of strings");
  std::vector<std::string> out;
  for (const json::Value& item : *items) {
    const std::string* s = item.as_string();
    // One non-string element fails the whole list; no partial result is returned.
    if (s == nullptr) return wrong_type(key, command, "a sequence of strings");
    out.push_back(*s);
  }
  return out;
}

Result<std::uint64_t> unsigned_number(const json::Value& args, std::string_view key, std::string_view command) {
  auto value = required(args, key, command);
  if (!value) return fail(std::move(value).error());
  const auto n = (*value)->as_u64();
  // Whatever as_u64 does not yield a value for is reported as the wrong type.
  if (!n) return wrong_type(key, command, "an unsigned integer");
  return *n;
}

Result<double> number(const json::Value& args, std::string_view key, std::string_view command) {
  auto value = required(args, key, command);
  if (!value) return fail(std::move(value).error());
  const auto n = (*value)->as_f64();
  if (!n) return wrong_type(key, command, "a number");
  return *n;
}

Result<std::vector<std::uint8_t>> bytes(const json::Value& args, std::string_view key, std::string_view command) {
  auto value = required(args, key, command);
  if (!value) return fail(std::move(value).error());
  const json::Array* items = (*value)->as_array();
  if (items == nullptr) return wrong_type(key, command, "a sequence of bytes");
  std::vector<std::uint8_t> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    const auto b = item.as_u64();
    // Every element must convert to an unsigned integer of at most 255; e.g. [0, 255] passes,
    // while [0, 256] fails the whole array.
    if (!b || *b > 255) return wrong_type(key, command, "a sequence of bytes");
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

}  // namespace tavrin::shell::builtin
