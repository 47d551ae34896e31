/*
 * Decides, before any handler runs, whether a call from a web view may go on and where it goes.
 * make_command_permissions fills the allowed table from the constant lists, keyed by
 * "plugin:<group>|<command>". decide_call checks the denied table while ignoring labels, then the
 * allowed table while requiring a matching label, through granted, context_fits and LabelPattern.
 * Built-in names become RunBuiltin, split at the bar; other names go to the dispatcher.
 */
#include "shell/command_permissions.h"

#include <span>
#include <utility>

#include "shell/app_config.h"

namespace tavrin::shell {

namespace {

// The built-in commands the page may call: queries of windows, web views and the app,
// menus, tray icons, paths, images, events, releasing resources, and the open and save
// dialogs. Nothing that closes, hides, moves, resizes, retitles or creates a window, and
// no message dialog. ("shell_version" reports the version of the shell itself.)
constexpr std::string_view kApp[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "shell_version", "version"};
constexpr std::string_view kDialog[] = {"open", "save"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kPath[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebview[] = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};

struct GroupGrants {
  std::string_view prefix;
  std::span<const std::string_view> commands;
};

// Each prefix is joined with every name of its list to form a table key such as
// "plugin:dialog|open"; the spans view arrays of static storage.
constexpr GroupGrants kGranted[] = {
    {"plugin:app|", kApp},         {"plugin:dialog|", kDialog},
    {"plugin:event|", kEvent},     {"plugin:image|", kImage},
    {"plugin:menu|", kMenu},       {"plugin:path|", kPath},
    {"plugin:resources|", kResources}, {"plugin:tray|", kTray},
    {"plugin:webview|", kWebview}, {"plugin:window|", kWindow},
};

// For "a*c" against "abc": "a" matches, the star is recorded at text position 1, "b" fails against
// "c", so the star takes "b" and "c" then matches, giving true.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match: remember the last "*" and retry from one character further.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool context_fits(const GrantContext& context, const CallSource& source) {
  // A local grant admits only local pages and a remote grant only other origins whose URL matches,
  // so one grant never covers both.
  if (std::holds_alternative<LocalPages>(context)) return source.local_page;
  return !source.local_page && std::get<RemotePages>(context).url.matches(source.page_url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const LabelPattern& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

// With check_labels false, any grant whose context fits counts; with it true, the web view or
// window label must match a pattern, so a grant with both lists empty admits nothing.
bool granted(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
             std::string_view name, const CallSource& source, bool check_labels) {
  auto it = table.find(name);
  if (it == table.end()) return false;
  for (const CommandGrant& grant : it->second) {
    if (!context_fits(grant.context, source)) continue;
    if (!check_labels || any_matches(grant.webviews, source.webview_label) ||
        any_matches(grant.windows, source.window_label)) {
      return true;
    }
  }
  return false;
}

Refuse refuse(std::string_view name) {
  return Refuse{"Command " + std::string(name) + " not allowed by ACL"};
}

}  // namespace

// literal_ reads pattern_, which is already set because it is declared first; a pattern without
// "*" or "?" is then compared exactly.
LabelPattern::LabelPattern(std::string pattern)
    : pattern_(std::move(pattern)),
      literal_(pattern_.find_first_of("*?") == std::string::npos) {}

bool LabelPattern::matches(std::string_view label) const {
  return literal_ ? label == pattern_ : pattern_matches(pattern_, label);
}

CommandPermissions make_command_permissions() {
  CommandPermissions permissions;
  for (const GroupGrants& group : kGranted) {
    for (std::string_view command : group.commands) {
      // Fields in declaration order: context, windows, webviews, scope; the main label goes into
      // windows, with no web view pattern and no scope.
      CommandGrant grant{LocalPages{}, {LabelPattern(std::string(kMainWindowLabel))}, {}, {}};
      permissions.allowed[std::string(group.prefix) + std::string(command)].push_back(
          std::move(grant));
    }
  }
  return permissions;
}

CallDecision decide_call(const CommandPermissions& permissions, std::string_view name,
                         const CallSource& source) {
  constexpr std::string_view kBuiltinPrefix = "plugin:";
  if (name.starts_with(kBuiltinPrefix)) {
    const std::string_view key = name.substr(kBuiltinPrefix.size());
    const std::size_t bar = key.find('|');
    // The channel fetch command skips both tables but still goes through the bar split below.
    if (name != kChannelFetchCommand) {
      // A denial applies whatever window asks; a grant only to its windows and web views.
      if (granted(permissions.denied, name, source, false)) return refuse(name);
      if (!granted(permissions.allowed, name, source, true)) return refuse(name);
    }
    // A granted name without a bar is still refused; "plugin:window|title" yields group "window"
    // and command "title".
    if (bar == std::string_view::npos) return refuse(name);
    return RunBuiltin{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
  }
  // Program commands from local pages skip the tables unless own_commands_governed is set; calls
  // from other origins always go through both lookups.
  if (source.local_page && !permissions.own_commands_governed) return PassToDispatcher{};
  if (granted(permissions.denied, name, source, false) ||
      !granted(permissions.allowed, name, source, true)) {
    return refuse(name);
  }
  return PassToDispatcher{};
}

}  // namespace tavrin::shell
