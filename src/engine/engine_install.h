#pragma once
// Installing the streaming engine once, and starting it.
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/process.h"
#include "runtime/application_handle.h"

namespace tavrin::engine {

inline constexpr std::string_view kInstallEngineFirstMessage = "Install the Moonlight streaming engine first.";

// Player build only. Downloads, verifies and unpacks the engine unless it is installed
// already. One installation at a time (`engine_setup`): a caller that waited finds the
// engine installed and downloads nothing. Nothing is retried.
asio::awaitable<Result<void>> install_engine(runtime::ApplicationHandle app);

// The player command: install_engine.
asio::awaitable<Result<void>> setup_engine(runtime::ApplicationHandle app);

// The engine program, to be started in the engine directory; the caller adds its
// arguments and standard streams. kInstallEngineFirstMessage while it is not installed.
Result<platform::ProcessCommand> engine_executable(const runtime::ApplicationHandle& app);

// Why the engine does not start when the system refuses its program's format ("Exec format
// error"): the pinned archive holds programs for another system (the default one Windows'),
// said in words, with the README's section that tells what a build for this PC pins.
std::string engine_for_another_system_message();

// A failure to start the engine as the player reads it: the message above in place of the
// system's text for a program of another system; any other failure as it is.
std::string engine_start_failure(std::string system_text);

}  // namespace tavrin::engine
