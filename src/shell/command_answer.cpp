#include "shell/command_answer.h"

#include "json/writer.h"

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

}  // namespace tavrin::shell
