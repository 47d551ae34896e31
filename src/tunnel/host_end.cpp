#include "tunnel/host_end.h"

#include <array>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/shared_runtime.h"
#include "runtime/task_set.h"
#include "runtime/timers.h"
#include "tunnel/datagram_relay.h"
#include "tunnel/stream_copy.h"
#include "tunnel/stream_protocol.h"

namespace tavrin::tunnel {

namespace {

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

// The three datagram sockets, each bound to a port of its own on 127.0.0.1 and connected
// to the streaming host's port of its channel; or the socket error's text.
Result<RelaySockets> connect_datagram_sockets(std::uint16_t port) {
  RelaySockets sockets;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    auto socket = std::make_shared<asio::ip::udp::socket>(runtime::shared_executor());
    std::error_code error;
    socket->open(asio::ip::udp::v4(), error);
    if (!error) socket->bind({kLoopback, 0}, error);
    if (!error) socket->connect({kLoopback, udp_port(port, channel)}, error);
    if (error) return fail(error.message());
    sockets[channel] = std::move(socket);
  }
  return sockets;
}

// What an admitted connection holds until it ends.
struct Admission {
  quic::BiStream first_stream;
  runtime::SemaphorePermit player;
  RelaySockets sockets;
};

// Steps from the first stream to the answer byte. The refusal's reason on failure; it
// goes nowhere, but says which step refused.
asio::awaitable<Result<Admission>> admit(const quic::Connection& connection, const HostKey& host_key,
                                         runtime::Semaphore& player_slot, UsedTicketQueue& used_tickets,
                                         const TimeBase& time_base, std::uint16_t port, const runtime::Timing& timing) {
  auto first_op = connection.accept_bi();
  auto first = co_await runtime::with_deadline(timing.first_stream_limit, std::move(first_op));
  if (!first) co_return fail(std::move(first).error());
  if (!*first) co_return fail(first->error().text());
  Admission admission{std::move(**first), {}, {}};

  auto ticket_op = read_ticket(admission.first_stream.recv, host_key, connection.remote_id(), port, time_base);
  auto ticket = co_await runtime::with_deadline(timing.ticket_read_limit, std::move(ticket_op));
  if (!ticket) co_return fail(std::move(ticket).error());
  if (!*ticket) co_return fail(std::string(kInvalidTicketMessage));

  auto player = player_slot.try_acquire();
  if (!player) co_return fail(std::string(already_connected_error()));
  admission.player = std::move(*player);

  if (!used_tickets.admit(**ticket, std::chrono::steady_clock::now())) co_return fail(std::string(kTicketUsedMessage));

  auto sockets = connect_datagram_sockets(port);
  if (!sockets) co_return fail(std::move(sockets).error());
  admission.sockets = std::move(*sockets);

  // Admitted: until now the player's datagrams were dropped and its streams held to small
  // windows (the gateway's endpoint accepts under that guard); the answer byte travels
  // behind the opened windows, so nothing the player sends after reading it is lost.
  connection.admit();

  const std::array<std::uint8_t, 1> answer{kAdmittedByte};
  if (auto written = co_await admission.first_stream.send.write_all(answer); !written) {
    co_return fail(written.error().text());
  }
  if (auto finished = co_await admission.first_stream.send.finish(); !finished) {
    co_return fail(finished.error().text());
  }
  co_return admission;
}

}  // namespace

std::string_view already_connected_error() { return kAlreadyConnectedMessage; }

asio::awaitable<void> handle_host_connection(quic::Incoming incoming, runtime::SemaphorePermit handler_permit,
                                             std::shared_ptr<const HostKey> host_key, runtime::Semaphore player_slot,
                                             std::shared_ptr<UsedTicketQueue> used_tickets,
                                             std::shared_ptr<const TimeBase> time_base, std::uint16_t port,
                                             runtime::Timing timing) {
  auto handshake_op = incoming.accept();
  auto handshake = co_await runtime::with_deadline(timing.handshake_limit, std::move(handshake_op));
  // A failed or late handshake leaves no connection to close.
  if (!handshake || !*handshake) co_return;
  const quic::Connection connection = std::move(**handshake);

  auto admission_op = admit(connection, *host_key, player_slot, *used_tickets, *time_base, port, timing);
  auto admission = co_await std::move(admission_op);
  if (!admission) {
    // The reason stays here: the player only sees its admission fail.
    connection.close(kRejectedCode, kRejectedReason);
    co_return;
  }

  runtime::TaskSet tasks;
  start_forwarders(tasks, connection, std::move(admission->sockets), RelayRole::Host, timing);
  runtime::Semaphore stream_permits(kStreamPermits);
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    auto permit = stream_permits.try_acquire();
    // Without a permit the stream's halves go at once: its receive side is stopped, its
    // send side finished.
    if (!permit) continue;
    tasks.spawn([send = std::move(stream->send), recv = std::move(stream->recv), port, permit = std::move(*permit),
                 timing]() mutable {
      return forward_host_stream(std::move(send), std::move(recv), port, std::move(permit), timing);
    });
  }
  // The relays and forwarders go first; the player slot, the first stream and the
  // handler permit are released after them, as the frame unwinds.
  tasks.abort_all();
  (void)handler_permit;
}

asio::awaitable<void> forward_host_stream(quic::SendStream send, quic::RecvStream recv, std::uint16_t port,
                                          runtime::SemaphorePermit stream_permit, runtime::Timing timing) {
  std::array<std::uint8_t, 1> slot{};
  auto slot_op = recv.read_exact(slot);
  auto read = co_await runtime::with_deadline(timing.port_slot_limit, std::move(slot_op));
  if (!read || !*read || slot[0] >= kTcpPortOffsets.size()) co_return;

  asio::ip::tcp::socket tcp(runtime::shared_executor());
  auto [error] = co_await tcp.async_connect({kLoopback, tcp_port(port, slot[0])}, asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return;
  std::error_code ignored;
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_await copy_both_ways(send, recv, tcp);
  tcp.close(ignored);
  (void)stream_permit;  // goes back as the forwarder ends
}

}  // namespace tavrin::tunnel
