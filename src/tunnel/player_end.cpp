#include "tunnel/player_end.h"

#include <array>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "account/account_request.h"
#include "records/readers.h"
#include "runtime/shared_runtime.h"
#include "runtime/spawn.h"
#include "runtime/timers.h"
#include "storage/session_store.h"
#include "tunnel/datagram_relay.h"
#include "tunnel/stream_copy.h"
#include "tunnel/stream_protocol.h"

namespace tavrin::tunnel {

namespace {

using asio::experimental::as_tuple;

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();
constexpr int kListenBacklog = 128;
// The two length bytes of the ticket frame cannot say more.
constexpr std::size_t kMaxTicketLength = 0xFFFF;

using Listeners = std::array<std::optional<asio::ip::tcp::acceptor>, 3>;

// The loopback listeners of the three TCP ports in slot order; the first failure stops.
Result<Listeners> bind_listeners(std::uint16_t port) {
  Listeners listeners;
  for (std::size_t slot = 0; slot < listeners.size(); ++slot) {
    auto& listener = listeners[slot].emplace(runtime::shared_executor());
    std::error_code error;
    listener.open(asio::ip::tcp::v4(), error);
    if (!error) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind({kLoopback, tcp_port(port, slot)}, error);
    if (!error) listener.listen(kListenBacklog, error);
    if (error) return fail(std::string(kPortInUseMessage));
  }
  return listeners;
}

// The loopback sockets of the three UDP ports in channel order; the first failure stops
// with the system's text.
Result<RelaySockets> bind_datagram_sockets(std::uint16_t port) {
  RelaySockets sockets;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    auto socket = std::make_shared<asio::ip::udp::socket>(runtime::shared_executor());
    std::error_code error;
    socket->open(asio::ip::udp::v4(), error);
    if (!error) socket->bind({kLoopback, udp_port(port, channel)}, error);
    if (error) return fail(error.message());
    sockets[channel] = std::move(socket);
  }
  return sockets;
}

// Whether the far end has closed the connection with an application code (a refusal).
bool refused_by_peer(const quic::Connection& connection) {
  const auto error = connection.close_error();
  return error && error->kind == quic::ConnectionError::Kind::ApplicationClosed;
}

// The tunnel in the slot when it can serve `port` as it is.
bool reusable(const runtime::TunnelResource* held, std::uint16_t port) {
  const auto* tunnel = dynamic_cast<const Tunnel*>(held);
  return tunnel && tunnel->port() == port && tunnel->is_open();
}

}  // namespace

Tunnel::Tunnel(quic::Endpoint endpoint, quic::Connection connection, std::unique_ptr<runtime::TaskSet> tasks,
               std::uint16_t port)
    : endpoint_(std::move(endpoint)), connection_(std::move(connection)), tasks_(std::move(tasks)), port_(port) {}

// Runs on whatever thread drops the tunnel, the UI's included: nothing here waits for the
// runtime. The close and the aborts are requests that the runtime carries out.
Tunnel::~Tunnel() {
  connection_->close(kDisconnectedCode, kDisconnectedReason);
  tasks_->abort_all();
  runtime::spawn_task([endpoint = *endpoint_]() { return close_tunnel_endpoint(endpoint); });
  // Then the fields go in their declared order.
  endpoint_.reset();
  connection_.reset();
  tasks_.reset();
}

bool Tunnel::is_open() const { return !connection_->close_error(); }

asio::awaitable<Result<asio::ip::tcp::endpoint>> connect_tunnel(runtime::ApplicationHandle app,
                                                                 runtime::Runtime& state, records::Seat seat) {
  auto slot = co_await state.tunnel.lock();
  if (*slot) {
    if (reusable(slot->get(), seat.port)) co_return asio::ip::tcp::endpoint(kLoopback, seat.port);
    slot->reset();
  }

  auto endpoint = quic::Endpoint::bind(runtime::shared_executor());
  if (!endpoint) co_return fail(std::move(endpoint).error());
  const std::string peer = quic::endpoint_id_text(endpoint->id());

  auto session = storage::load_session(app);
  if (!session) co_return fail(std::move(session).error());
  if (!*session) co_return fail(std::string(kSignInMessage));

  json::Value body;
  body.set("peer", peer);
  auto answer = co_await account::account_request(account::application_service(app), "/v1/connect", std::move(body),
                                                  std::move((*session)->token));
  if (!answer) co_return fail(std::move(answer.error().message));
  auto details = records::read_connection_details_value(*answer);
  if (!details) co_return fail(std::move(details).error());

  auto connect_op = connect_peer(*endpoint, std::move(*details), app.timing());
  auto connection = co_await std::move(connect_op);
  if (!connection) co_return fail(std::move(connection).error());

  // Only an admitted connection gets loopback ports.
  auto listeners = bind_listeners(seat.port);
  if (!listeners) co_return fail(std::move(listeners).error());
  auto sockets = bind_datagram_sockets(seat.port);
  if (!sockets) co_return fail(std::move(sockets).error());

  auto tasks = std::make_unique<runtime::TaskSet>();
  for (std::size_t index = 0; index < listeners->size(); ++index) {
    tasks->spawn([listener = std::move(*(*listeners)[index]), connection = *connection,
                  slot_byte = static_cast<std::uint8_t>(index)]() mutable {
      return accept_local_connections(std::move(listener), connection, slot_byte);
    });
  }
  start_forwarders(*tasks, *connection, std::move(*sockets), RelayRole::Player, app.timing());
  *slot = std::make_unique<Tunnel>(std::move(*endpoint), std::move(*connection), std::move(tasks), seat.port);
  co_return asio::ip::tcp::endpoint(kLoopback, seat.port);
}

asio::awaitable<Result<quic::Connection>> connect_peer(quic::Endpoint endpoint, records::ConnectionDetails details,
                                                       runtime::Timing timing) {
  // A longer ticket cannot be framed; the gaming PC is not troubled with a cut one.
  if (details.ticket.size() > kMaxTicketLength) co_return fail(std::string(kTicketTooLongMessage));

  auto dial_op = endpoint.connect(details.endpoint, std::string(kStreamAlpn));
  auto dialled = co_await runtime::with_deadline(timing.peer_connect_limit, std::move(dial_op));
  if (!dialled) co_return fail(std::string(kNoAnswerMessage));
  if (!*dialled) co_return fail(std::string(kUnreachableMessage));
  quic::Connection connection = std::move(**dialled);

  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error().text());
  quic::BiStream first = std::move(*opened);

  std::vector<std::uint8_t> frame;
  frame.reserve(2 + details.ticket.size());
  frame.push_back(static_cast<std::uint8_t>(details.ticket.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(details.ticket.size()));
  frame.insert(frame.end(), details.ticket.begin(), details.ticket.end());
  // The gaming PC may refuse as soon as it has read what it needs, before this side has
  // finished writing: a refusal then still reads as one, whatever step it interrupted.
  auto declined = [&connection] {
    connection.close(kDisconnectedCode, kDisconnectedReason);
    return fail(std::string(kDeclinedMessage));
  };
  if (auto written = co_await first.send.write_all(frame); !written) {
    if (refused_by_peer(connection)) co_return declined();
    co_return fail(written.error().text());
  }
  if (auto finished = co_await first.send.finish(); !finished) {
    if (refused_by_peer(connection)) co_return declined();
    co_return fail(std::string(kClosedStreamMessage));
  }

  std::array<std::uint8_t, 1> answer{};
  auto read_op = first.recv.read_exact(answer);
  auto read = co_await runtime::with_deadline(timing.answer_byte_limit, std::move(read_op));
  if (!read) co_return fail(std::move(read).error());
  if (!*read || answer[0] != kAdmittedByte) co_return declined();
  co_return connection;
}

asio::awaitable<void> accept_local_connections(asio::ip::tcp::acceptor listener, quic::Connection connection,
                                               std::uint8_t slot) {
  runtime::Semaphore permits(kLocalConnectionPermits);
  for (;;) {
    asio::ip::tcp::socket local(runtime::shared_executor());
    auto [error] = co_await listener.async_accept(local, as_tuple(asio::use_awaitable));
    if (error) co_return;
    auto permit = permits.try_acquire();
    if (!permit) continue;  // closed at once; the forwarded ones go on
    runtime::spawn_task([local = std::move(local), connection, permit = std::move(*permit), slot]() mutable {
      return forward_local_connection(std::move(local), connection, std::move(permit), slot);
    });
  }
}

asio::awaitable<void> forward_local_connection(asio::ip::tcp::socket local, quic::Connection connection,
                                               runtime::SemaphorePermit permit, std::uint8_t slot) {
  std::error_code ignored;
  local.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto opened = co_await connection.open_bi();
  if (!opened) co_return;
  quic::BiStream stream = std::move(*opened);
  const std::array<std::uint8_t, 1> slot_byte{slot};
  if (auto written = co_await stream.send.write_all(slot_byte); !written) co_return;
  co_await copy_both_ways(stream.send, stream.recv, local);
  local.close(ignored);
  (void)permit;  // goes back as the forwarder ends
}

asio::awaitable<void> close_tunnel_endpoint(quic::Endpoint endpoint) { co_await endpoint.close(); }

}  // namespace tavrin::tunnel
