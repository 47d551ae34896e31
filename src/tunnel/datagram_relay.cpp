#include "tunnel/datagram_relay.h"

#include <unistd.h>

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/timers.h"

namespace tavrin::tunnel {

namespace {

// A second socket object on the same socket, so that one task receives on it while
// another sends on it without sharing an object between threads.
std::shared_ptr<asio::ip::udp::socket> second_handle(asio::ip::udp::socket& socket) {
  auto copy = std::make_shared<asio::ip::udp::socket>(socket.get_executor());
  const int fd = ::dup(socket.native_handle());
  if (fd < 0) return nullptr;
  std::error_code error;
  copy->assign(socket.local_endpoint(error).protocol(), fd, error);
  if (error) {
    ::close(fd);
    return nullptr;
  }
  return copy;
}

using asio::experimental::as_tuple;

// A sender that finds datagram after datagram queued lets other tasks run this often.
constexpr std::size_t kDatagramsBeforeYield = 64;

bool is_refused_target(const std::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_reset;
}

}  // namespace

void start_forwarders(runtime::TaskSet& tasks, quic::Connection connection, RelaySockets sockets, RelayRole role,
                      const runtime::Timing& timing) {
  auto last_senders = std::make_shared<LastSenders>();
  auto ids = std::make_shared<MessageIdCounter>();
  RelaySockets senders;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    senders[channel] = sockets[channel] ? second_handle(*sockets[channel]) : nullptr;
  }
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    tasks.spawn([connection, socket = sockets[channel], channel, last_senders, ids, role, timing]() {
      return relay_udp_to_peer(connection, socket, static_cast<std::uint8_t>(channel), last_senders, ids, role, timing);
    });
  }
  tasks.spawn([connection, senders, last_senders, role, timing]() {
    return relay_peer_to_udp(connection, senders, last_senders, role, timing);
  });
}

asio::awaitable<void> relay_udp_to_peer(quic::Connection connection, std::shared_ptr<asio::ip::udp::socket> socket,
                                        std::uint8_t channel, std::shared_ptr<LastSenders> last_senders,
                                        std::shared_ptr<MessageIdCounter> ids, RelayRole role,
                                        runtime::Timing timing) {
  if (!socket) co_return;
  std::vector<std::uint8_t> buffer(kMaxMessageSize);
  std::vector<std::uint8_t> fragment(kFragmentHeaderSize + kMaxFragmentPayload);
  asio::ip::udp::endpoint sender;
  std::error_code error;
  // Datagrams that are already queued are taken without a trip through the runtime; the
  // task waits only when the socket is empty, and yields now and then under a flood.
  socket->non_blocking(true, error);
  const auto executor = co_await asio::this_coro::executor;
  std::size_t in_a_row = 0;
  for (;;) {
    std::size_t size = role == RelayRole::Player ? socket->receive_from(asio::buffer(buffer), sender, 0, error)
                                                 : socket->receive(asio::buffer(buffer), 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      in_a_row = 0;
      auto [wait_error] = co_await socket->async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
      if (wait_error) co_return;
      continue;
    }
    if (++in_a_row % kDatagramsBeforeYield == 0) co_await asio::post(executor, asio::use_awaitable);
    if (role == RelayRole::Player) {
      if (error) co_return;
      last_senders->set(channel, sender);
    } else {
      if (is_refused_target(error)) {
        // Nothing listens on the streaming host's port yet: try again shortly.
        co_await runtime::sleep_for(timing.refused_receive_retry);
        continue;
      }
      if (error) co_return;
    }
    if (size == 0) continue;

    const std::size_t payload = fragment_payload_size(connection.max_datagram_size());
    if (payload < kMinFragmentPayload) continue;
    const std::size_t count = fragment_count(size, payload);
    if (count > kMaxFragments) continue;
    FragmentHeader header{channel, 0, static_cast<std::uint8_t>(count), ids->take()};
    for (std::size_t index = 0; index < count; ++index) {
      const std::size_t offset = index * payload;
      const std::size_t length = std::min(payload, size - offset);
      header.index = static_cast<std::uint8_t>(index);
      header.write_to(fragment.data());
      std::copy_n(buffer.data() + offset, length, fragment.data() + kFragmentHeaderSize);
      // A refused fragment is lost; the rest are still offered.
      (void)connection.send_datagram(std::span(fragment.data(), kFragmentHeaderSize + length));
    }
  }
}

asio::awaitable<void> relay_peer_to_udp(quic::Connection connection, RelaySockets sockets,
                                        std::shared_ptr<LastSenders> last_senders, RelayRole role,
                                        runtime::Timing timing) {
  ReassemblyTable table(timing.fragment_sweep_age, timing.fragment_max_age);
  for (auto& socket : sockets) {
    std::error_code ignored;
    if (socket) socket->non_blocking(true, ignored);
  }
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return;
    auto message = reassemble_datagram(table, *datagram, std::chrono::steady_clock::now());
    if (!message) continue;
    auto& socket = sockets[message->channel];
    if (!socket) continue;
    std::optional<asio::ip::udp::endpoint> target;
    if (role == RelayRole::Player) {
      target = last_senders->get(message->channel);
      if (!target) continue;
    }
    // Sent at once when the socket has room, else as soon as it has; a failed send loses
    // the message and the relay goes on.
    for (;;) {
      std::error_code error;
      if (target) {
        socket->send_to(asio::buffer(message->bytes), *target, 0, error);
      } else {
        socket->send(asio::buffer(message->bytes), 0, error);
      }
      if (error != asio::error::would_block && error != asio::error::try_again) break;
      auto [wait_error] = co_await socket->async_wait(asio::socket_base::wait_write, as_tuple(asio::use_awaitable));
      if (wait_error) break;
    }
  }
}

}  // namespace tavrin::tunnel
