#pragma once
// The built-in path group: path computations and the resolution of well-known folders.
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"
#include "shell/command_call.h"

namespace tavrin::shell {

struct PathContext {
  std::string identifier;             // the application identifier: App* folders end in it
  std::filesystem::path working_dir;  // what "resolve" makes paths absolute against
};

// `command` is the name after "plugin:path|". Answers a JSON value or a failure text.
CommandAnswer run_path_command(std::string_view command, const json::Value& args, const PathContext& context);

}  // namespace tavrin::shell
