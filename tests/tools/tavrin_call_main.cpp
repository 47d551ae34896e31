// Sends one command through the dispatcher exactly as the page would, and prints the
// answer. For integration tests and for driving the commands without a window.
//
//   tavrin_call [--host] <command> [<arguments as JSON>]   (arguments default to {})
//   tavrin_call [--host] --bytes <command> <payload text>   (a raw-bytes payload)
//
// --host runs as the host build, otherwise as the player build. --account-service
// <origin> <authority file> talks to that account service (a stand-in) instead of the
// compiled-in one. The data directory is
// the product's: the local application-data folder ($XDG_DATA_HOME, else
// ~/.local/share) joined with the build's identifier.
//
// Prints the answer's JSON on standard output. Exit code 0 for a success answer, 1 for a
// failure answer, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "runtime/application_handle.h"
#include "runtime/state.h"
#include "shell/app_config.h"
#include "shell/command_dispatcher.h"

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "%s\nusage: tavrin_call [--host] [--account-service <origin> <authority file>]\n"
               "                   <command> [<arguments as JSON>]\n"
               "       tavrin_call [--host] --bytes <command> <payload text>\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool host = false;
  bool bytes = false;
  std::optional<tavrin::runtime::AccountServiceOverride> account_service;
  while (!args.empty() && args.front().starts_with("--")) {
    if (args.front() == "--host") {
      host = true;
    } else if (args.front() == "--account-service" && args.size() >= 3) {
      account_service = tavrin::runtime::AccountServiceOverride{std::string(args[1]), std::string(args[2])};
      args.erase(args.begin() + 1, args.begin() + 3);  // the option itself goes below
    } else if (args.front() == "--bytes") {
      bytes = true;
    } else {
      return usage("unknown option");
    }
    args.erase(args.begin());
  }
  if (args.empty() || args.size() > 2 || (bytes && args.size() != 2)) return usage("wrong arguments");

  tavrin::shell::CommandPayload payload;
  if (bytes) {
    payload = std::vector<std::uint8_t>(args[1].begin(), args[1].end());
  } else {
    auto value = tavrin::json::parse(args.size() == 2 ? args[1] : "{}");
    if (!value) {
      std::fprintf(stderr, "arguments: %s\n", value.error().c_str());
      return 2;
    }
    payload = std::move(*value);
  }

  const tavrin::shell::AppConfig& config =
      host ? tavrin::shell::kHostConfig : tavrin::shell::kPlayerConfig;
  tavrin::runtime::ApplicationHandle app(
      tavrin::runtime::ApplicationSettings{.identifier = std::string(config.identity.identifier),
                                           .account_service_override = std::move(account_service)},
      std::make_shared<tavrin::runtime::Runtime>());

  // Answers of tasks arrive on a runtime thread; this thread waits for them.
  auto answered = std::make_shared<std::promise<tavrin::shell::CommandAnswer>>();
  std::future<tavrin::shell::CommandAnswer> answer = answered->get_future();
  tavrin::shell::invoke_command(
      {std::string(args[0]), std::move(payload), std::move(app),
       tavrin::shell::CommandResponder(
           [answered](tavrin::shell::CommandAnswer a) { answered->set_value(std::move(a)); })});

  const tavrin::shell::CommandAnswer result = answer.get();
  std::printf("%s\n", result.json.c_str());
  std::fflush(stdout);
  // The runtime's threads are never torn down; leave without waiting for them.
  std::_Exit(result.ok ? 0 : 1);
}
