#pragma once
// Turning a command's result into the answer the page receives: success values as
// compact JSON, failures as a JSON string holding the message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "shell/command_call.h"

namespace tavrin::shell {

CommandAnswer failure_answer(std::string_view message);
CommandAnswer success_answer_null();
CommandAnswer success_answer(std::string_view text);                   // a JSON string
CommandAnswer success_answer(const std::vector<std::string>& texts);   // an array of strings
CommandAnswer success_answer(const records::PlayerStatus& status);
CommandAnswer success_answer(const records::HostStatus& status);
CommandAnswer success_answer(const records::Account& account);
CommandAnswer success_answer(const std::optional<records::Account>& account);  // none: null

}  // namespace tavrin::shell
