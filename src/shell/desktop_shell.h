#pragma once
// The desktop branch of the process entry: single instance, managed state, the command
// handler, the application context (built on a thread of its own), then the window "main"
// and the GTK event loop until the window closes.
#include <string>
#include <vector>

#include "shell/app_config.h"

namespace tavrin::shell {

inline constexpr int kFatalExitCode = 101;

// `args`: the command-line arguments after the program path (handed to a running instance
// by a second start). Returns only on a start-up failure (exit code 101) or when a second
// start has handed over (0); a closed window ends the process from inside with code 0.
int run_desktop_shell(const AppConfig& config, std::vector<std::string> args);

}  // namespace tavrin::shell
