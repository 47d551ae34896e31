#include "shell/command_permissions.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

const CommandPermissions& table() {
  static const CommandPermissions permissions = make_command_permissions();
  return permissions;
}

CallSource main_window() { return {"main", "main", true, ""}; }

std::string refused(std::string_view name, const CallSource& source) {
  CallDecision decision = decide_call(table(), name, source);
  auto* refusal = std::get_if<Refuse>(&decision);
  return refusal ? refusal->message : "<admitted>";
}

TEST(CommandPermissions, TheTableGrantsNinetyFourCommandsToMainOnLocalPages) {
  const CommandPermissions& p = table();
  EXPECT_EQ(p.allowed.size(), 94u);
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_TRUE(p.global_scopes.empty());
  EXPECT_FALSE(p.own_commands_governed);
  std::map<std::string, int> per_group;
  for (const auto& [key, grants] : p.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++per_group[key.substr(0, key.find('|') + 1)];
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& grant = grants[0];
    EXPECT_TRUE(std::holds_alternative<LocalPages>(grant.context)) << key;
    ASSERT_EQ(grant.windows.size(), 1u);
    EXPECT_EQ(grant.windows[0].text(), "main");
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_FALSE(grant.scope);
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{
                           {"plugin:app|", 8}, {"plugin:dialog|", 2}, {"plugin:event|", 4},
                           {"plugin:image|", 5}, {"plugin:menu|", 22}, {"plugin:path|", 8},
                           {"plugin:resources|", 1}, {"plugin:tray|", 12},
                           {"plugin:webview|", 4}, {"plugin:window|", 28}}));
}

TEST(CommandPermissions, GrantedBuiltinsRunInTheirGroup) {
  struct Case { std::string_view name, group, command; };
  for (const Case& c : {Case{"plugin:window|title", "window", "title"},
                        Case{"plugin:dialog|open", "dialog", "open"},
                        Case{"plugin:dialog|save", "dialog", "save"},
                        Case{"plugin:webview|internal_toggle_devtools", "webview",
                             "internal_toggle_devtools"},
                        Case{"plugin:app|shell_version", "app", "shell_version"}}) {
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
  const CallSource remote{"main", "main", false, "https://example.com/"};
  struct Case { std::string_view name; CallSource source; };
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
  for (std::string_view window : {"main", "other", ""}) {
    for (std::string_view name : {"play", "app_mode", "no_such_command", "App_mode"}) {
      EXPECT_TRUE(std::holds_alternative<PassToDispatcher>(
          decide_call(table(), name, {window, window, true, ""})))
          << name << " from " << window;
    }
  }
}

TEST(CommandPermissions, ExplicitGrantsAndDenials) {
  CommandPermissions p = make_command_permissions();
  p.denied["plugin:window|title"].push_back({LocalPages{}, {}, {}, {}});
  p.allowed["remote_ok"].push_back(
      {RemotePages{LabelPattern("https://*.example.com/*")}, {LabelPattern("ma?n")}, {}, {}});
  p.allowed["plugin:event|emit"].push_back({LocalPages{}, {}, {LabelPattern("view-*")}, {}});
  EXPECT_TRUE(std::holds_alternative<Refuse>(decide_call(p, "plugin:window|title", main_window())));
  EXPECT_TRUE(std::holds_alternative<PassToDispatcher>(
      decide_call(p, "remote_ok", {"main", "x", false, "https://a.example.com/page"})));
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
  for (const Case& c : cases) {
    EXPECT_EQ(LabelPattern(std::string(c.pattern)).matches(c.label), c.match)
        << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace tavrin::shell
