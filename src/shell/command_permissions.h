#pragma once
// Which of the shell's built-in commands ("plugin:<group>|<command>") the page may call,
// and the decision for one call from the web view.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::shell {

// A label pattern: "*" matches any run of characters, "?" any one character, everything
// else itself (letter case counts). Compiled once, when the table is built.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
  bool literal_;
};

// Pages the shell serves from the embedded UI (kAppContentOrigin).
struct LocalPages {};
// Pages of another origin whose URL matches the pattern.
struct RemotePages {
  LabelPattern url;
};
using GrantContext = std::variant<LocalPages, RemotePages>;

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct CommandPermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;
  // Whether the program's own commands are looked up here when they come from local pages.
  bool own_commands_governed = false;
};

// The program's table: 94 built-in commands, each granted to window "main" for local
// pages only; nothing denied, no scopes.
CommandPermissions make_command_permissions();

// The shell's internal command for fetching channel data, admitted without a lookup.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Who is calling: the window holding the web view, the web view, and the page.
struct CallSource {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = true;
  std::string_view page_url;  // read for pages of another origin only
};

// A built-in command to run in its group.
struct RunBuiltin {
  std::string group;
  std::string command;
};
// One of the program's own commands: goes to dispatch_command.
struct PassToDispatcher {};
// Refused before any handler runs; `message` is "Command <name> not allowed by ACL".
struct Refuse {
  std::string message;
};
using CallDecision = std::variant<RunBuiltin, PassToDispatcher, Refuse>;

CallDecision decide_call(const CommandPermissions& permissions, std::string_view name,
                         const CallSource& source);

}  // namespace tavrin::shell
