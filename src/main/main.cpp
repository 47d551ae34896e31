// Process entry. The two builds differ only in the configuration compiled in here.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/host_data_folder.h"
#include "platform/non_dumpable.h"
#include "runtime/spawn.h"
#include "shell/app_config.h"
#include "shell/command_line.h"
#include "shell/desktop_loader.h"
#include "shell/desktop_shell.h"

namespace {

// The build's configuration, chosen by the identifier the build passes in; an identifier
// without a configuration does not compile (null is not dereferenceable here).
constexpr const tavrin::shell::AppConfig& kConfig =
    *tavrin::shell::find_app_config(TAVRIN_IDENTIFIER);
static_assert(kConfig.identity.product_name == TAVRIN_PRODUCT_NAME);
static_assert(kConfig.identity.version_text == TAVRIN_VERSION);

// The desktop shell lives in a module beside the executable, loaded only here: the
// gateway never maps the toolkit.
int run_desktop(int argc, char** argv) {
  auto folder = tavrin::shell::executable_folder();
  auto module = folder ? tavrin::shell::load_desktop_module(*folder)
                       : tavrin::Result<const TavrinDesktopModule*>(tavrin::fail(folder.error()));
  if (!module) {
    std::fprintf(stderr, "unable to load the desktop shell: %s\n", module.error().c_str());
    return tavrin::shell::kFatalExitCode;
  }
  return (*module)->run(&kConfig, argv + 1, static_cast<std::size_t>(argc - 1));
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first two arguments after the program path are ever read.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc && i <= 2; ++i) args.emplace_back(argv[i]);

  const auto mode = tavrin::shell::read_command_line(args);
  // Before anything starts: no display, no module, no hand-over to a running instance.
  if (std::holds_alternative<tavrin::shell::ShowHelp>(mode)) {
    const std::string text = tavrin::shell::usage_text(kConfig.identity.main_binary_name,
                                                       kConfig.identity.product_name,
                                                       kConfig.identity.identifier == tavrin::shell::kHostIdentifier,
                                                       tavrin::gateway::host_data_folder());
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (std::holds_alternative<tavrin::shell::ShowVersion>(mode)) {
    std::string text = tavrin::shell::version_text(kConfig.identity.product_name, kConfig.identity.version_text);
    if (kConfig.identity.identifier != tavrin::shell::kHostIdentifier) text += tavrin::shell::pinned_engine_line() + "\n";
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (std::holds_alternative<tavrin::shell::BadGatewayPort>(mode)) {
    std::fprintf(stderr, "%s\n", tavrin::shell::kBadGatewayPortMessage.data());
    return 2;
  }
  if (std::holds_alternative<tavrin::shell::DesktopMode>(mode)) {
    return run_desktop(argc, argv);
  }
  if (const auto* gateway = std::get_if<tavrin::shell::GatewayMode>(&mode)) {
    // Headless: no window, no managed state, no single-instance check. The main thread
    // drives the gateway loop while the shared runtime's workers run what it spawns.
    // The gateway holds the host key and Sunshine's password for its whole life: no core
    // file, and no other process of the user, may read them out of its memory.
    tavrin::platform::make_non_dumpable();
    tavrin::Result<void> outcome;
    try {
      outcome = tavrin::runtime::block_on(
          tavrin::gateway::run_gateway(gateway->port, tavrin::gateway::product_gateway_options()));
    } catch (const std::exception& failure) {
      outcome = tavrin::fail(failure.what());
    }
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().c_str());
      return 1;
    }
    return 0;
  }
  return 0;
}
