/*
 * Tests the permission table that make_command_permissions builds, the verdicts decide_call gives
 * for a call source, and the label wildcards used in grants. table() builds the table once and
 * shares it among the tests that only read it. ExplicitGrantsAndDenials builds its own copy
 * because it adds entries. A CallSource is given in order as the window label, the web-view label,
 * a flag that is true for the local pages in these cases, and a remote URL. decide_call answers
 * with RunBuiltin, PassToDispatcher or Refuse, and the tests check each branch and the exact
 * refusal text.
 */
#include "shell/command_permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tavrin::shell {
namespace {

// A function-local static builds the table on first use only and hands out a const reference to
// it. That is why a test that adds entries must build its own table.
const CommandPermissions& table() {
  static const CommandPermissions permissions = make_command_permissions();
  return permissions;
}

// The main window and its web view, both labelled main, on a local page with no remote URL: the
// one source that every grant in the table admits.
CallSource main_window() { return {"main", "main", true, ""}; }

// Turns a decision into its refusal message, or into the marker <admitted> for any other verdict,
// so a wrong admission shows up as a readable mismatch in EXPECT_EQ.
std::string refused(std::string_view name, const CallSource& source) {
  CallDecision decision = decide_call(table(), name, source);
  auto* refusal = std::get_if<Refuse>(&decision);
  return refusal ? refusal->message : "<admitted>";
}

TEST(CommandPermissions, TheTableGrantsNinetyFourCommandsToMainOnLocalPages) {
  const CommandPermissions& p = table();
  // Keys are command names. Apart from these grants the table is empty: it has no denials and no
  // per-command or global scopes, and own_commands_governed is off.
  EXPECT_EQ(p.allowed.size(), 94u);
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_TRUE(p.global_scopes.empty());
  EXPECT_FALSE(p.own_commands_governed);
  std::set<std::string, std::less<>> keys;
  for (const auto& [key, grants] : p.allowed) {
    keys.insert(key);
    // ASSERT stops the test at the first key that has other than one grant, so grants[0] is read
    // only when it exists. The key is streamed so the failure names it.
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& grant = grants[0];
    EXPECT_TRUE(std::holds_alternative<LocalPages>(grant.context)) << key;
    ASSERT_EQ(grant.windows.size(), 1u);
    // A single window pattern main, with no web-view patterns, is what makes the table admit only
    // a window labelled exactly main.
    EXPECT_EQ(grant.windows[0].text(), "main");
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_FALSE(grant.scope);
  }
  // Every key, spelt out: a misspelt or missing one shows here by name.
  const std::set<std::string, std::less<>> expected = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|shell_version",
      "plugin:app|version",
      "plugin:dialog|open", "plugin:dialog|save",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked", "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text",
      "plugin:menu|text",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
      "plugin:window|title",
  };
  // Both sets are ordered, as set_difference requires. missing gets the expected keys the table
  // lacks, and unexpected gets the table keys not expected. Comparing each with an empty vector
  // makes a failure print the offending names.
  std::vector<std::string> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), keys.begin(), keys.end(), std::back_inserter(missing));
  std::set_difference(keys.begin(), keys.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(unexpected, std::vector<std::string>{});
}

TEST(CommandPermissions, GrantedBuiltinsRunInTheirGroup) {
  struct Case { std::string_view name, group, command; };
  for (const Case& c : {Case{"plugin:window|title", "window", "title"},
                        Case{"plugin:dialog|open", "dialog", "open"},
                        Case{"plugin:dialog|save", "dialog", "save"},
                        Case{"plugin:webview|internal_toggle_devtools", "webview",
                             "internal_toggle_devtools"},
                        Case{"plugin:app|shell_version", "app", "shell_version"}}) {
    // A granted builtin named plugin:<group>|<command> is run with the name split at the colon and
    // the bar. For example, plugin:webview|internal_toggle_devtools gives group webview and
    // command internal_toggle_devtools.
    CallDecision decision = decide_call(table(), c.name, main_window());
    ASSERT_TRUE(std::holds_alternative<RunBuiltin>(decision)) << c.name;
    EXPECT_EQ(std::get<RunBuiltin>(decision).group, c.group);
    EXPECT_EQ(std::get<RunBuiltin>(decision).command, c.command);
  }
  // The shell's own channel fetch needs no grant.
  CallDecision channel = decide_call(table(), kChannelFetchCommand, {"other", "other", true, ""});
  ASSERT_TRUE(std::holds_alternative<RunBuiltin>(channel));
  EXPECT_EQ(std::get<RunBuiltin>(channel).group, "__channel__");
}

TEST(CommandPermissions, RefusalsNameTheCommand) {
  // The same labels as the granted source, so only the flag and the URL differ and any refusal
  // comes from those alone.
  const CallSource remote{"main", "main", false, "https://example.com/"};
  struct Case { std::string_view name; CallSource source; };
  // Every refusal carries the same text with the name exactly as given. The cases cover a remote
  // page, labels that differ in case or by a prefix, a non-matching window whose web view is
  // labelled main, commands absent from the table, case changes in the group or command, names
  // missing the bar or the command, and the program's own names from a remote page.
  const Case cases[] = {
      {"plugin:window|title", remote},
      {"plugin:window|title", {"Main", "Main", true, ""}},
      {"plugin:window|title", {"main2", "main2", true, ""}},
      {"plugin:window|title", {"mai", "mai", true, ""}},
      {"plugin:window|title", {"other", "main", true, ""}},  // web-view patterns are empty
      {"plugin:dialog|message", main_window()},
      {"plugin:window|close", main_window()},
      {"plugin:window|hide", main_window()},
      {"plugin:window|set_title", main_window()},
      {"plugin:window|set_size", main_window()},
      {"plugin:Window|title", main_window()},
      {"plugin:window|Title", main_window()},
      {"plugin:shell|open", main_window()},
      {"plugin:window", main_window()},
      {"plugin:", main_window()},
      {"play", remote},                    // the program's commands from another origin
      {"no_such_command", remote},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.name, c.source), "Command " + std::string(c.name) + " not allowed by ACL")
        << c.name << " from " << c.source.window_label;
  }
}

TEST(CommandPermissions, OwnCommandsFromLocalPagesGoToTheDispatcher) {
  // For a local page, the program's own command names, whether known, unknown or miscased, reach
  // the dispatcher from any window label, the empty one included. No grant is consulted for them.
  for (std::string_view window : {"main", "other", ""}) {
    for (std::string_view name : {"play", "app_mode", "no_such_command", "App_mode"}) {
      EXPECT_TRUE(std::holds_alternative<PassToDispatcher>(
          decide_call(table(), name, {window, window, true, ""})))
          << name << " from " << window;
    }
  }
}

TEST(CommandPermissions, ExplicitGrantsAndDenials) {
  // A fresh table, because the entries added below must not reach the shared one.
  CommandPermissions p = make_command_permissions();
  // A denial for local pages that comes alongside the table's grant of plugin:window|title. The
  // check below shows the denial wins over the grant.
  p.denied["plugin:window|title"].push_back({LocalPages{}, {}, {}, {}});
  // A grant for remote pages whose URL pattern spans host and path with *. Its window pattern ma?n
  // matches the window main, so the web-view label x plays no part.
  p.allowed["remote_ok"].push_back(
      {RemotePages{LabelPattern("https://*.example.com/*")}, {LabelPattern("ma?n")}, {}, {}});
  // A second grant for emit that has no window patterns but has a web-view pattern. It admits
  // window other through its web view view-1, so a grant matches on either label.
  p.allowed["plugin:event|emit"].push_back({LocalPages{}, {}, {LabelPattern("view-*")}, {}});
  EXPECT_TRUE(std::holds_alternative<Refuse>(decide_call(p, "plugin:window|title", main_window())));
  EXPECT_TRUE(std::holds_alternative<PassToDispatcher>(
      decide_call(p, "remote_ok", {"main", "x", false, "https://a.example.com/page"})));
  // The same window and grant, but the URL's host falls outside the pattern, so the call is
  // refused.
  EXPECT_TRUE(std::holds_alternative<Refuse>(
      decide_call(p, "remote_ok", {"main", "x", false, "https://example.org/page"})));
  EXPECT_TRUE(std::holds_alternative<RunBuiltin>(
      decide_call(p, "plugin:event|emit", {"other", "view-1", true, ""})));
}

TEST(LabelPattern, Wildcards) {
  struct Case { std::string_view pattern, label; bool match; };
  const Case cases[] = {
      {"main", "main", true},  {"main", "Main", false}, {"main", "main2", false},
      {"main", "", false},     {"*", "", true},         {"*", "anything", true},
      {"m*n", "main", true},   {"m*n", "mai", false},   {"m?in", "main", true},
      {"*-*", "a-b-c", true},  {"a*b*c", "aXbYbZc", true}, {"a*b", "aXbY", false},
  };
  // In these cases * matches any run, the empty one included, and ? matches exactly one character.
  // Matching is case-sensitive and must cover the whole label, so a*b fails on aXbY because the
  // trailing Y is left over.
  for (const Case& c : cases) {
    EXPECT_EQ(LabelPattern(std::string(c.pattern)).matches(c.label), c.match)
        << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace tavrin::shell
