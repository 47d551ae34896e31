#pragma once
// The one road from the page into the native process: matches a call's command name,
// reads its arguments and runs its body, in the call or as a task on the shared runtime.
#include <string>
#include <string_view>

#include "shell/command_call.h"

namespace tavrin::shell {

// True when the name is one of the program's commands: the call has then been answered
// (commands run in the call) or will be by its task, exactly once, and `call` is spent.
// False for any other name: nothing was answered and `call` is left as it was.
bool dispatch_command(CommandCall&& call);

// "Command <name> not found": the answer to a name that no one handles.
std::string command_not_found_message(std::string_view name);

// What the window's bridge and in-process callers use: dispatches the call and answers an
// unknown name with the not-found failure.
void invoke_command(CommandCall call);

}  // namespace tavrin::shell
