#pragma once
// Reading the arguments of the shell's built-in commands, with the same error texts as the
// program's own commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "json/value.h"

namespace tavrin::shell::builtin {

// "invalid args `<key>` for command `<command>`: <inner>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner);

// A required value under `key` ("missing required key" when absent).
Result<const json::Value*> required(const json::Value& args, std::string_view key, std::string_view command);
Result<std::string> text(const json::Value& args, std::string_view key, std::string_view command);
// Absent or null gives nothing.
Result<std::optional<std::string>> optional_text(const json::Value& args, std::string_view key,
                                                 std::string_view command);
Result<std::vector<std::string>> texts(const json::Value& args, std::string_view key, std::string_view command);
Result<std::uint64_t> unsigned_number(const json::Value& args, std::string_view key, std::string_view command);
Result<double> number(const json::Value& args, std::string_view key, std::string_view command);
Result<std::vector<std::uint8_t>> bytes(const json::Value& args, std::string_view key, std::string_view command);

}  // namespace tavrin::shell::builtin
