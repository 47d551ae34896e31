/*
 * Backs the host page's two commands, each refused unless this is a host build. host_status runs
 * probe_host on the blocking pool and awaits the job's result; open_duo looks Duo Manager up and
 * starts it detached.
 */
#include "gateway/host_commands.h"

#include "gateway/host_probe.h"
#include "platform/process.h"
#include "runtime/blocking_job.h"

namespace tavrin::gateway {

asio::awaitable<Result<records::HostStatus>> host_status(runtime::ApplicationHandle app) {
  if (auto role = runtime::require_host_build(app); !role) co_return fail(std::move(role).error());
  auto job = runtime::run_blocking_job([] { return probe_host(HostEnvironment::of_process()); });
  co_return co_await job.wait();
}

Result<void> open_duo(const runtime::ApplicationHandle& app) {
  if (auto role = runtime::require_host_build(app); !role) return role;
  auto found = find_duo_manager(HostEnvironment::of_process());
  // A missing manager gives the fixed not-found message.
  if (!found) return fail(std::string(kDuoManagerNotFoundMessage));
  platform::ProcessCommand command;
  command.program = std::move(*found);
  return platform::start_detached(std::move(command));
}

}  // namespace tavrin::gateway
