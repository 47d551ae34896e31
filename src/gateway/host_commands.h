#pragma once
// The host page's commands: the gaming PC's status, and opening Duo Manager.
#include <asio/awaitable.hpp>

#include <string_view>

#include "base/expected.h"
#include "records/records.h"
#include "runtime/application_handle.h"

namespace tavrin::gateway {

inline constexpr std::string_view kDuoManagerNotFoundMessage =
    "Duo Manager was not found in the supported installation directories.";

// Runs the four probes on the blocking pool; a job that does not complete gives the
// pool's text for it.
asio::awaitable<Result<records::HostStatus>> host_status(runtime::ApplicationHandle app);

// Starts Duo Manager, with this program's standard streams and working directory, and
// returns without waiting for it; Duo Manager keeps running on its own.
Result<void> open_duo(const runtime::ApplicationHandle& app);

}  // namespace tavrin::gateway
