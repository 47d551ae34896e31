#include "shell/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "account/favorites.h"
#include "account/session_commands.h"
#include "engine/active_stream.h"
#include "engine/engine_install.h"
#include "engine/seat_check.h"
#include "gateway/host_commands.h"
#include "gateway/sign_in_code.h"
#include "shell/command_answer.h"
#include "shell/command_entry.h"
#include "storage/player_commands.h"
#include "storage/seat_files.h"

namespace tavrin::shell {

namespace {

// `app_mode` is the dispatcher's own: the build's role as the page sees it.
Result<std::string> app_mode(runtime::ApplicationHandle app) {
  return std::string(runtime::is_host_build(app) ? "host" : "player");
}

// The program's commands. A command joins by one line here once its body exists.
constexpr CommandEntry kCommands[] = {
    command<&app_mode>("app_mode"),
    command<&account::account_login>("account_login", arg::Text{"username"}, arg::Text{"accessKey"}),
    command<&account::account_logout>("account_logout"),
    command<&account::account_restore>("account_restore"),
    command<&engine::check_seat>("check_seat"),
    command<&storage::export_seat>("export_seat", arg::Seat{"seat"}, arg::Path{"path"}),
    command<&engine::disconnect>("disconnect"),
    command<&gateway::host_sign_in_code>("host_sign_in_code"),
    command<&gateway::host_status>("host_status"),
    command<&storage::import_seat>("import_seat", arg::Path{"path"}),
    command<&gateway::open_duo>("open_duo"),
    command<&engine::play>("play", arg::OptionalText{"game"}),
    command<&storage::player_status>("player_status"),
    command<&storage::set_preferences>("set_preferences", arg::Preferences{"preferences"}),
    command<&engine::setup_engine>("setup_engine"),
    command<&account::toggle_favorite>("toggle_favorite", arg::Text{"game"}),
};

// Matching takes one step on the name's length and then at most a few byte comparisons:
// the names of each length, found at compile time.
constexpr std::size_t kNamesPerLength = 3;

constexpr std::size_t longest_name() {
  std::size_t longest = 0;
  for (const CommandEntry& entry : kCommands) longest = std::max(longest, entry.name.size());
  return longest;
}

using NameIndex = std::array<std::array<std::int8_t, kNamesPerLength>, longest_name() + 1>;

constexpr NameIndex index_names() {
  NameIndex index{};
  for (auto& slots : index) slots.fill(-1);
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    auto& slots = index[kCommands[i].name.size()];
    auto free = std::find(slots.begin(), slots.end(), -1);
    if (free == slots.end()) throw "too many command names of one length";
    *free = static_cast<std::int8_t>(i);
  }
  return index;
}

constexpr NameIndex kNameIndex = index_names();

const CommandEntry* match_command(std::string_view name) {
  if (name.size() >= kNameIndex.size()) return nullptr;
  for (std::int8_t slot : kNameIndex[name.size()]) {
    if (slot < 0) break;
    if (kCommands[slot].name == name) return &kCommands[slot];
  }
  return nullptr;
}

}  // namespace

bool dispatch_command(CommandCall&& call) {
  const CommandEntry* entry = match_command(call.name);
  if (entry == nullptr) return false;
  entry->run(*entry, std::move(call));
  return true;
}

std::string command_not_found_message(std::string_view name) {
  std::string message = "Command ";
  message.append(name).append(" not found");
  return message;
}

void invoke_command(CommandCall call) {
  if (dispatch_command(std::move(call))) return;
  call.responder.respond(failure_answer(command_not_found_message(call.name)));
}

}  // namespace tavrin::shell
