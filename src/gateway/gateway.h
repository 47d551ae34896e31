#pragma once
// The gaming PC's long-running host service (the headless `--gateway` mode): it reads the
// host's protected files, binds the peer-to-peer endpoint, registers it with the account
// service every few seconds while the streaming host answers on its port, runs the
// pairing job loop and hands every incoming connection to the tunnel's host end.
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_request.h"
#include "base/expected.h"
#include "gateway/gateway_lock.h"
#include "gateway/gateway_report.h"
#include "gateway/host_key.h"
#include "quic/endpoint.h"
#include "runtime/semaphore.h"
#include "runtime/spawn.h"
#include "runtime/timing.h"
#include "tunnel/ticket.h"
#include "tunnel/used_tickets.h"

namespace tavrin::gateway {

// Connection handlers that may run at once; a further attempt is declined at once.
inline constexpr std::size_t kHandlerPermits = 12;

// Serves one incoming attempt (the tunnel's host end in the product).
using ConnectionHandler = std::function<asio::awaitable<void>(
    quic::Incoming incoming, runtime::SemaphorePermit handler_permit, SharedHostKey host_key,
    runtime::Semaphore player_slot, std::shared_ptr<tunnel::UsedTicketQueue> used_tickets,
    std::shared_ptr<const tunnel::TimeBase> time_base, std::uint16_t port, runtime::Timing timing)>;

struct GatewayOptions {
  runtime::Timing timing;
  account::ServiceEndpoint service = account::compiled_in_service(timing);
  // The host data folder; none when the local application-data folder cannot be had.
  std::optional<std::filesystem::path> host_folder;
  // Where the endpoint's socket is bound: every interface.
  asio::ip::address bind_address = asio::ip::address_v6::any();
  ConnectionHandler handler;
  // Where the gateway's status lines go (its start, its registration's changes of state, a
  // start-up failure's step); none: nowhere.
  StatusLineSink status_lines;

  // For tests: called with the endpoint once it is online, and with the job loop's
  // handle once it runs (the gateway itself never stops the job loop).
  std::function<void(const quic::Endpoint&)> on_online;
  std::function<void(runtime::TaskHandle<void>&)> on_job_loop;
  // For tests: takes the port's lock (a system that will not make one is hard to come by).
  std::function<Expected<GatewayLock, GatewayLockRefusal>(std::uint16_t port, const asio::any_io_executor& executor)>
      take_lock = GatewayLock::take;
};

// The product's options: the product's timing, the compiled-in account service, the host
// data folder that LOCALAPPDATA names, the tunnel's host end and status lines on standard
// error. Test builds also read
// the stand-in service and the bind address from the environment.
GatewayOptions product_gateway_options();

// Runs until the endpoint stops accepting (success) or start-up fails (its message).
asio::awaitable<Result<void>> run_gateway(std::uint16_t port, GatewayOptions options);

}  // namespace tavrin::gateway
