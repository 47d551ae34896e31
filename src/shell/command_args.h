#pragma once
// Reading a command's arguments from its call. Each reader gives the value or the failure
// to answer with: a payload argument's failure reads
// "invalid args `<key>` for command `<command>`: <reason>".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "records/records.h"
#include "shell/command_call.h"

namespace tavrin::shell {

struct ArgRequest {
  std::string_view command;
  std::string_view key;
  const CommandCall& call;
};

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);

// The value under the request's key: nullptr when the key is absent (a payload that is not
// an object has no keys); the bytes-payload failure (unwrapped) for a raw-bytes payload.
Result<const json::Value*> find_command_arg(const ArgRequest& request);
// As find_command_arg, and an absent key fails as missing; failures unwrapped.
Result<const json::Value*> lookup_command_arg(const ArgRequest& request);

runtime::ApplicationHandle take_command_arg_app_handle(const ArgRequest& request);
// Cannot fail: the handle always carries the managed Runtime.
runtime::Runtime& read_state_arg(const ArgRequest& request);
Result<std::string> read_command_arg_text(const ArgRequest& request);
Result<std::optional<std::string>> read_optional_text_arg(const ArgRequest& request);
Result<std::filesystem::path> read_path_arg(const ArgRequest& request);
Result<records::Seat> read_seat_arg(const ArgRequest& request);
Result<records::Preferences> read_preferences_arg(const ArgRequest& request);

}  // namespace tavrin::shell
