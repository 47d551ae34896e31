#pragma once
// Installing the streaming engine once, and starting it.
#include <asio/awaitable.hpp>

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

}  // namespace tavrin::engine
