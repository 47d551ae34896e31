#pragma once
// The shell's built-in commands ("plugin:<group>|<command>") that the permission table
// admits: the app, window, web-view, path, event, image and resources groups and the open
// and save dialogs. Menus and tray icons do not exist in this build; their commands answer
// a failure after the permission check. Runs on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/value.h"
#include "shell/app_context.h"
#include "shell/command_call.h"
#include "shell/command_permissions.h"

namespace tavrin::shell {

inline constexpr std::string_view kMenuUnsupportedMessage = "Menus are not supported by this build.";
inline constexpr std::string_view kTrayUnsupportedMessage = "Tray icons are not supported by this build.";

class BuiltinCommands {
 public:
  BuiltinCommands(const AppContext& context, GtkWindow* window, WebKitWebView* view)
      : context_(context), window_(window), view_(view) {}

  // Answers through `responder`, now or (dialogs) once the user has chosen.
  void run(const RunBuiltin& which, const json::Value& args, CommandResponder responder);

 private:
  CommandAnswer app(std::string_view command, const json::Value& args);
  CommandAnswer window(std::string_view command, const json::Value& args);
  CommandAnswer webview(std::string_view command, const json::Value& args);
  CommandAnswer event(std::string_view command, const json::Value& args);
  CommandAnswer image(std::string_view command, const json::Value& args);
  CommandAnswer resources(std::string_view command, const json::Value& args);

  std::uint64_t add_resource(RgbaImage image);

  struct Listener {
    std::string event;
    std::uint64_t handler = 0;  // the page's callback id
  };

  const AppContext& context_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
  std::map<std::uint64_t, RgbaImage> images_;
};

}  // namespace tavrin::shell
