#pragma once
// The file-dialog facility: native open and save dialogs over the window.
#include <gtk/gtk.h>

#include <string_view>

#include "json/value.h"
#include "shell/command_call.h"

namespace tavrin::shell {

// `command` is "open" or "save"; `args` holds an optional "options" object with "title",
// "defaultPath", "directory", "multiple" and "filters" ([{name, extensions}]). Answers the
// chosen path (open with "multiple": an array of paths) or null when the user cancels. The
// dialog is modal to `parent`; the answer comes later, on the main thread.
void run_file_dialog(GtkWindow* parent, std::string_view command, const json::Value& args,
                     CommandResponder responder);

}  // namespace tavrin::shell
