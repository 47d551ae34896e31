#include "shell/command_answer.h"

#include "json/writer.h"
#include "records/writers.h"

namespace tavrin::shell {

namespace {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

CommandAnswer failure_answer(std::string_view message) { return {false, json_string(message)}; }

CommandAnswer success_answer_null() { return {true, "null"}; }

CommandAnswer success_answer(std::string_view text) { return {true, json_string(text)}; }

CommandAnswer success_answer(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1) out += ',';
    json::append_string(out, text);
  }
  out += ']';
  return {true, std::move(out)};
}

CommandAnswer success_answer(const records::PlayerStatus& status) {
  return {true, records::serialize_player_status(status)};
}

CommandAnswer success_answer(const records::HostStatus& status) {
  return {true, records::serialize_host_status(status)};
}

CommandAnswer success_answer(const records::Account& account) {
  return {true, records::serialize_account(account)};
}

CommandAnswer success_answer(const std::optional<records::Account>& account) {
  return {true, records::json_write_optional_account(account)};
}

}  // namespace tavrin::shell
