#include "gateway/gateway.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

#include "gateway/host_data_folder.h"
#include "gateway/host_files.h"
#include "gateway/host_jobs.h"
#include "gateway/host_setup_folder.h"
#include "gateway/network_shares.h"
#include "gateway/registration.h"
#include "platform/random.h"
#include "runtime/shared_runtime.h"
#include "runtime/timers.h"
#include "tunnel/host_end.h"
#include "tunnel/stream_protocol.h"

#if TAVRIN_TEST_SEAMS
#include "platform/environment.h"
#endif

// g++ 12 takes the frame of a coroutine inlined here for one allocated elsewhere and warns
// that asio's own frame operator delete does not match; both come from asio's frame
// allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrin::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Twelve permits at three per network: no fewer than four networks hold them all.
static_assert(kHandlerPermits / NetworkShares::kPerNetwork == 4);

// What the main loop shares with the connection handlers.
struct Shared {
  SharedHostKey host_key;
  runtime::Semaphore player_slot{1};
  runtime::Semaphore handler_permits{kHandlerPermits};
  std::shared_ptr<tunnel::UsedTicketQueue> used_tickets = std::make_shared<tunnel::UsedTicketQueue>();
  std::shared_ptr<tunnel::TimeBase> time_base = std::make_shared<tunnel::TimeBase>();
  std::shared_ptr<NetworkShares> network_shares = std::make_shared<NetworkShares>();
};

// One tick: the probe, the registration, the service's clock and the marker. A failure
// leaves the clock and the marker as they were and is only told to the report; the next
// tick tries again.
asio::awaitable<std::optional<RegistrationFailure>> register_once(const quic::Endpoint& endpoint, std::uint16_t port,
                                                                  const GatewayOptions& options, const Shared& shared) {
  if (!co_await probe_loopback(port)) co_return RegistrationFailure::nothing_answers(port);
  std::optional<json::Value> body = registration_body(endpoint.addr(), port);
  std::optional<SecretText> token(std::in_place, *shared.host_key);  // a move wipes what it leaves
  auto answer = co_await account::account_request(options.service, kRegistrationPath, std::move(body), std::move(token));
  if (!answer) co_return RegistrationFailure::from(answer.error(), *shared.host_key);
  const auto server_time = read_server_time(*answer);
  if (!server_time) co_return RegistrationFailure::bad_server_time();
  shared.time_base->set(tunnel::ServiceClock{Clock::now(), *server_time});
  co_return std::nullopt;
}

// A tick, with its outcome told to the report (which says only what changed). The marker
// follows a successful registration; the host page would show a gateway whose marker cannot
// be written as Offline, so that is told too.
asio::awaitable<void> register_and_report(const quic::Endpoint& endpoint, std::uint16_t port,
                                          const GatewayOptions& options, const Shared& shared,
                                          RegistrationReport& report) {
  auto failure = co_await register_once(endpoint, port, options, shared);
  if (failure) {
    report.failed(*failure);
    co_return;
  }
  report.registered();
  if (port == kDefaultPort && options.host_folder) {
    auto written = write_online_marker(*options.host_folder);
    report.marker_written(*options.host_folder / kGatewayMarkerFileName,
                          written ? std::nullopt : std::optional<std::string>(written.error()));
  }
}

void admit(quic::Incoming incoming, std::uint16_t port, const GatewayOptions& options, Shared& shared) {
  // Declined unanswered, the attempt is not remembered: its client repeats its Initial, which
  // is considered afresh and gets in once its network's share or a permit is free again.
  auto network_hold = shared.network_shares->take(incoming.remote_address().address());
  if (!network_hold) {
    incoming.decline();
    return;
  }
  auto permit = shared.handler_permits.try_acquire();
  if (!permit) {
    incoming.decline();
    return;
  }
  // The permit counts the attempt from now on; counted among the unanswered as well until its
  // handler has accepted it, it would make attempts answer a Retry before half the permits
  // are held.
  incoming.note_held();
  // Detached: the gateway neither waits for a handler nor stops one. The network's hold
  // lives with the task (spawn_task keeps the callable until the task ends).
  runtime::spawn_task([handler = options.handler, hold = std::move(*network_hold), incoming = std::move(incoming),
                       permit = std::move(*permit),
                       host_key = shared.host_key, player_slot = shared.player_slot,
                       used_tickets = shared.used_tickets,
                       time_base = std::shared_ptr<const tunnel::TimeBase>(shared.time_base), port,
                       timing = options.timing]() mutable {
    return handler(std::move(incoming), std::move(permit), host_key, player_slot, used_tickets, time_base, port,
                   timing);
  });
}

}  // namespace

GatewayOptions product_gateway_options() {
  GatewayOptions options;
  options.host_folder = host_data_folder();
  options.handler = tunnel::handle_host_connection;
  options.status_lines = write_status_line_to_stderr;
#if TAVRIN_TEST_SEAMS
  // Test builds only: the tests point the real executable at their stand-ins on 127.0.0.1.
  if (auto origin = platform::environment_variable("TAVRIN_TEST_ACCOUNT_SERVICE")) options.service.origin = *origin;
  if (auto authority = platform::environment_variable("TAVRIN_TEST_ACCOUNT_AUTHORITY")) {
    options.service.authority_file = *authority;
  }
  if (auto bind = platform::environment_variable("TAVRIN_TEST_GATEWAY_BIND")) {
    std::error_code error;
    auto address = asio::ip::make_address(*bind, error);
    if (!error) options.bind_address = address;
  }
#endif
  return options;
}

asio::awaitable<Result<void>> run_gateway(std::uint16_t port, GatewayOptions options) {
  // A start-up failure's message is the caller's to print; the line before it names the step.
  auto start_failed = [&](std::string_view step) {
    if (options.status_lines) options.status_lines(std::string(kStartFailedPrefix) + one_line_text(step, {}, 8192));
  };
  // First of all, so that a second gateway is told of the first whatever its own data
  // folder holds (a service environment that names another folder, with no files or
  // untrusted ones), rather than sent to set up a second copy of the files. Held while this
  // task runs: in gateway mode the process ends right after it. Another gateway's refusal
  // says all in one line, so no step line goes before it. A lock that the system will not
  // make stops the start too: a gateway without one could run beside another for the same
  // port, and players would reach whichever registered last.
  auto port_lock = options.take_lock(port, co_await asio::this_coro::executor);
  if (!port_lock) {
    if (port_lock.error().kind == GatewayLockRefusal::Kind::unavailable) {
      start_failed("cannot take the lock that keeps a second gateway off port " + std::to_string(port));
    }
    co_return fail(port_lock.error().message());
  }
  // Whoever can change the folder can swap the files read next (a host key of their own
  // admits their players): the set-up's rule, in its words.
  if (options.host_folder) {
    if (auto unsafe = unsafe_host_folder(*options.host_folder)) {
      start_failed("cannot trust the data folder " + options.host_folder->string());
      co_return fail(one_line_text(*unsafe, {}, 8192));
    }
  }
  auto secrets = read_host_secrets_or_failed_step(options.host_folder, port);
  if (!secrets) {
    start_failed(secrets.error().failed_step + check_files_hint(port));
    co_return fail(std::move(secrets.error().message));
  }

  quic::EndpointConfig config;
  config.alpns = {tunnel::build_stream_alpn()};
  config.bind_address = options.bind_address;
  // A peer holds little here until its ticket has admitted it (the host end lifts the guard).
  config.transport.guard_until_admitted = true;
  auto endpoint = quic::Endpoint::bind(runtime::shared_executor(), std::move(config));
  if (!endpoint) {
    start_failed("cannot bind the endpoint");
    co_return fail(std::move(endpoint).error());
  }
  auto online = co_await runtime::with_deadline(options.timing.endpoint_online_limit, endpoint->wait_online());
  if (!online) {
    start_failed("the endpoint did not come online");
    co_return fail(std::move(online).error());
  }
  if (options.on_online) options.on_online(*endpoint);

  Shared shared;
  shared.host_key = std::move(secrets->host_key);
  // An attempt must prove its address with a Retry before it may take a permit when its
  // network already holds one or has an attempt waiting, and any attempt must once half the
  // permits are held or promised to attempts that wait. Initials forged with someone else's
  // address (which never see the Retry) then take at most one permit per network and half of
  // them in all, never the share of the player whose address they carry, while the usual
  // attempt keeps its single round trip.
  endpoint->validate_addresses_when([permits = shared.handler_permits, shares = shared.network_shares](
                                        const asio::ip::address& from, std::span<const asio::ip::address> unanswered) {
    const std::size_t held = kHandlerPermits - permits.available_permits();
    return held + unanswered.size() >= kHandlerPermits / 2 || shares->holds_or_awaits(from, unanswered);
  });
  auto job_loop = runtime::spawn_task([credentials = std::move(secrets->sunshine), host_key = shared.host_key, port,
                                       service = options.service, timing = options.timing]() {
    return run_host_jobs(credentials, host_key, port, service, timing);
  });
  if (options.on_job_loop) options.on_job_loop(job_loop);

  // The folder is there: its files were just read from it.
  if (options.status_lines) {
    options.status_lines(gateway_started_line(port, *options.host_folder, quic::endpoint_id_text(endpoint->id()),
                                              endpoint->local_endpoint().port()));
  }
  RegistrationReport report(options.status_lines);

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next_tick = Clock::now();  // the first tick at once
  for (;;) {
    // A fresh wait for the next attempt beside the next tick; whichever comes first.
    timer.expires_at(next_tick);
    auto [order, timer_error, accept_failure, incoming] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::experimental::deferred),
            asio::co_spawn(executor, endpoint->accept(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (accept_failure) std::rethrow_exception(accept_failure);

    // An attempt that came in as the tick fell due is kept, not lost with the wait.
    const bool tick = !timer_error;
    const bool closed = order[0] == 1 && !incoming;
    if (tick) next_tick += options.timing.registration_interval;  // missed ticks follow back to back

    // When both are ready, either may go first.
    const bool tick_first = !incoming || (platform::random_u32() & 1) == 0;
    if (tick && tick_first) co_await register_and_report(*endpoint, port, options, shared, report);
    if (incoming) admit(std::move(*incoming), port, options, shared);
    if (tick && !tick_first) co_await register_and_report(*endpoint, port, options, shared, report);
    if (closed) break;
  }
  co_return Result<void>();
}

}  // namespace tavrin::gateway
