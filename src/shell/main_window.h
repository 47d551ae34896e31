#pragma once
// The window "main": a GTK window holding one web view that shows the embedded UI from
// tavrin://localhost, with the IPC bridge into the program's commands and the shell's
// built-in ones. Lives on the GTK main thread until the process ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "base/expected.h"
#include "runtime/application_handle.h"
#include "shell/app_context.h"
#include "shell/builtin_commands.h"
#include "shell/reload_pacing.h"

namespace tavrin::shell {

class MainWindow {
 public:
  // Creates and shows the window and starts loading the entry page. GTK must be
  // initialised. `on_closed` runs when the user closes the window.
  static Result<std::unique_ptr<MainWindow>> open(const AppContext& context, runtime::ApplicationHandle app,
                                                  void (*on_closed)());

  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // A second start's request: un-minimise, then bring the window to the front with the
  // keyboard focus (only while it is shown).
  void focus();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  MainWindow(const AppContext& context, runtime::ApplicationHandle app);

  static void serve_app_content_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  void load_entry_page();

  const AppContext& context_;
  runtime::ApplicationHandle app_;
  std::string bridge_token_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<BuiltinCommands> builtins_;
  std::string entry_uri_;
  ReloadPacing reload_pacing_;
  guint pending_reload_ = 0;  // a paced reload waiting on the main context
  void (*on_closed_)() = nullptr;
};

}  // namespace tavrin::shell
