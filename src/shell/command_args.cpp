#include "shell/command_args.h"

#include "json/messages.h"
#include "records/readers.h"

namespace tavrin::shell {

namespace {

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return json::invalid_type(json::found_value(value), expected);
}

// Looks the key up and hands its value to `read`; wraps every failure.
template <class T, class Read>
Result<T> read_payload_arg(const ArgRequest& request, Read read) {
  Result<const json::Value*> value = lookup_command_arg(request);
  Result<T> result = value ? read(**value) : Result<T>(fail(std::move(value).error()));
  if (!result) return fail(invalid_args_message(request.key, request.command, result.error()));
  return result;
}

}  // namespace

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
  std::string message = "invalid args `";
  message.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return message;
}

Result<const json::Value*> find_command_arg(const ArgRequest& request) {
  const auto* value = std::get_if<json::Value>(&request.call.payload);
  if (value == nullptr) {
    std::string message = "command ";
    message.append(request.command)
        .append(" expected a value for key ")
        .append(request.key)
        .append(" but the IPC call used a bytes payload");
    return fail(std::move(message));
  }
  return value->find(request.key);
}

Result<const json::Value*> lookup_command_arg(const ArgRequest& request) {
  Result<const json::Value*> value = find_command_arg(request);
  if (value && *value == nullptr) {
    std::string message = "command ";
    message.append(request.command).append(" missing required key ").append(request.key);
    return fail(std::move(message));
  }
  return value;
}

runtime::ApplicationHandle take_command_arg_app_handle(const ArgRequest& request) { return request.call.app; }

runtime::Runtime& read_state_arg(const ArgRequest& request) { return request.call.app.state(); }

Result<std::string> read_command_arg_text(const ArgRequest& request) {
  return read_payload_arg<std::string>(request, [](const json::Value& value) -> Result<std::string> {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return *value.as_string();
  });
}

Result<std::optional<std::string>> read_optional_text_arg(const ArgRequest& request) {
  Result<const json::Value*> value = find_command_arg(request);
  if (!value) return fail(invalid_args_message(request.key, request.command, value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) {
    return fail(invalid_args_message(request.key, request.command, invalid_type(**value, "a string")));
  }
  return std::optional<std::string>(*(*value)->as_string());
}

Result<std::filesystem::path> read_path_arg(const ArgRequest& request) {
  return read_payload_arg<std::filesystem::path>(
      request, [](const json::Value& value) -> Result<std::filesystem::path> {
        if (!value.is_string()) return fail(invalid_type(value, "path string"));
        return std::filesystem::path(*value.as_string());
      });
}

Result<records::Seat> read_seat_arg(const ArgRequest& request) {
  return read_payload_arg<records::Seat>(request, records::read_seat_value);
}

Result<records::Preferences> read_preferences_arg(const ArgRequest& request) {
  return read_payload_arg<records::Preferences>(request, records::read_preferences_value);
}

}  // namespace tavrin::shell
