#include "shell/file_dialogs.h"

#include <filesystem>
#include <memory>
#include <string>

#include "json/writer.h"
#include "shell/builtin_args.h"
#include "shell/command_answer.h"

namespace tavrin::shell {

namespace {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  CommandResponder responder;
};

std::string chooser_paths(GtkFileChooser* chooser, bool multiple) {
  json::Array paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    paths.emplace_back(std::string(static_cast<const char*>(item->data)));
  }
  g_slist_free_full(files, g_free);
  if (multiple) return json::write_compact(json::Value(std::move(paths)));
  if (paths.empty()) return "null";
  return json::write_compact(paths.front());
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::string answer = "null";  // cancelled
  if (response == GTK_RESPONSE_ACCEPT) answer = chooser_paths(GTK_FILE_CHOOSER(dialog), pending->multiple);
  pending->responder.respond(CommandAnswer{true, std::move(answer)});
  g_object_unref(pending->dialog);
}

void add_filters(GtkFileChooser* chooser, const json::Value& filters) {
  const json::Array* items = filters.as_array();
  if (items == nullptr) return;
  for (const json::Value& item : *items) {
    GtkFileFilter* filter = gtk_file_filter_new();
    if (const std::string* name = item["name"].as_string()) gtk_file_filter_set_name(filter, name->c_str());
    if (const json::Array* extensions = item["extensions"].as_array()) {
      for (const json::Value& extension : *extensions) {
        if (const std::string* e = extension.as_string()) {
          gtk_file_filter_add_pattern(filter, (*e == "*" ? std::string("*") : "*." + *e).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

}  // namespace

void run_file_dialog(GtkWindow* parent, std::string_view command, const json::Value& args,
                     CommandResponder responder) {
  const json::Value& options = args["options"];
  const bool save = command == "save";
  const bool directory = !save && options["directory"].as_bool().value_or(false);
  const bool multiple = !save && options["multiple"].as_bool().value_or(false);
  const std::string* title = options["title"].as_string();

  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title != nullptr ? title->c_str() : (save ? "Save File" : "Open File"), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options["filters"]);

  if (const std::string* default_path = options["defaultPath"].as_string(); default_path && !default_path->empty()) {
    const std::filesystem::path path(*default_path);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
  }

  auto* pending = new PendingDialog{dialog, multiple, std::move(responder)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tavrin::shell
