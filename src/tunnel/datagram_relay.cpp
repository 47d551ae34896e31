#include "tunnel/datagram_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/timers.h"

namespace tavrin::tunnel {

namespace {

constexpr int kLocalSocketBuffer = 4 << 20;

// `socket` moved onto `executor`. Its descriptor leaves the old object, which no longer hears of
// it: a socket watched by two event loops wakes both for every datagram.
std::shared_ptr<asio::ip::udp::socket> move_to(const asio::any_io_executor& executor, asio::ip::udp::socket& socket) {
  std::error_code error;
  const auto protocol = socket.local_endpoint(error).protocol();
  if (error) return nullptr;
  const int fd = socket.release(error);
  if (error) return nullptr;
  auto moved = std::make_shared<asio::ip::udp::socket>(executor);
  moved->assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return nullptr;
  }
  // Room for a whole frame of video arriving at once (a thousand datagrams at 500 Mbps), so the
  // system does not drop the end of a burst before the relay has had its turn. The system may
  // grant less (its own maximum); the relay then does with that.
  std::error_code ignored;
  moved->set_option(asio::socket_base::receive_buffer_size(kLocalSocketBuffer), ignored);
  moved->set_option(asio::socket_base::send_buffer_size(kLocalSocketBuffer), ignored);
  return moved;
}

using asio::experimental::as_tuple;

// A sender that finds datagram after datagram queued lets other tasks run this often.
constexpr std::size_t kDatagramsBeforeYield = 64;

// Datagrams taken from a socket several at a time, one system call for the lot. Each lands
// behind room for a fragment header, so a message that fits one fragment goes on from where
// it landed.
class ReceiveBatch {
 public:
  // A frame's burst of datagrams is taken in a few calls.
  static constexpr std::size_t kCount = 64;
  static constexpr std::size_t kSlot = kFragmentHeaderSize + kMaxMessageSize;

  // Left uninitialised: a page becomes resident only once a datagram lands in it, and the
  // usual datagram fills a fraction of its slot.
  ReceiveBatch() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kCount * kSlot)) {
    for (std::size_t i = 0; i < kCount; ++i) {
      vectors_[i] = {slot(i) + kFragmentHeaderSize, kMaxMessageSize};
    }
  }
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Takes what is waiting without blocking: how many datagrams arrived; none, with `error`
  // set, when the call failed (would_block when nothing is waiting).
  std::size_t receive(int fd, bool with_senders, std::error_code& error) {
    for (std::size_t i = 0; i < kCount; ++i) {
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
      if (with_senders) {
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
      }
    }
    const int got = ::recvmmsg(fd, messages_.data(), kCount, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      error = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    error.clear();
    return static_cast<std::size_t>(got);
  }

  // Room for a header, then the datagram.
  std::uint8_t* slot(std::size_t i) { return storage_.get() + i * kSlot; }
  std::size_t size(std::size_t i) const { return messages_[i].msg_len; }
  // A datagram longer than a message arrives cut to the slot's size: it must not pass for whole.
  bool truncated(std::size_t i) const { return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  asio::ip::udp::endpoint sender(std::size_t i) const {
    asio::ip::udp::endpoint from;
    const std::size_t length = std::min<std::size_t>(messages_[i].msg_hdr.msg_namelen, from.capacity());
    std::memcpy(from.data(), &senders_[i], length);
    from.resize(length);
    return from;
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<iovec, kCount> vectors_{};
  std::array<sockaddr_storage, kCount> senders_{};
  std::array<mmsghdr, kCount> messages_{};
};

// Whole messages for the local sockets, gathered from the datagrams that arrived together and
// sent a run of one channel per system call.
class SendBatch {
 public:
  static constexpr std::size_t kCount = 64;

  bool full() const { return count_ == kCount; }
  bool empty() const { return count_ == 0; }
  // Keeps a received datagram (or a joined message) alive until the batch has gone.
  std::span<const std::uint8_t> hold(std::vector<std::uint8_t> bytes) {
    held_.push_back(std::move(bytes));
    return held_.back();  // the bytes stay where they are when the list grows
  }
  // `target`: where the message goes (player role); none for a connected socket.
  void add(std::uint8_t channel, std::span<const std::uint8_t> message,
           const std::optional<asio::ip::udp::endpoint>& target) {
    const std::size_t i = count_++;
    channels_[i] = channel;
    vectors_[i] = {const_cast<std::uint8_t*>(message.data()), message.size()};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    if (target) {
      targets_[i] = *target;
      messages_[i].msg_hdr.msg_name = targets_[i].data();
      messages_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(targets_[i].size());
    }
  }

  // Sends everything gathered, each message on its channel's socket, waiting while a socket's
  // buffer is full. A message whose send fails is lost; the others still go.
  asio::awaitable<void> send(const RelaySockets& sockets) {
    std::size_t at = 0;
    while (at < count_) {
      std::size_t end = at;
      while (end < count_ && channels_[end] == channels_[at]) ++end;
      const auto& socket = sockets[channels_[at]];
      while (socket && at < end) {
        const int sent = ::sendmmsg(socket->native_handle(), &messages_[at], static_cast<unsigned>(end - at), MSG_DONTWAIT);
        if (sent > 0) {
          at += static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          auto [wait_error] = co_await socket->async_wait(asio::socket_base::wait_write, as_tuple(asio::use_awaitable));
          if (wait_error) break;
        } else if (errno != EINTR) {
          ++at;  // this one is lost
        }
      }
      at = end;
    }
    count_ = 0;
    held_.clear();
  }

 private:
  std::size_t count_ = 0;
  std::array<std::uint8_t, kCount> channels_{};
  std::array<iovec, kCount> vectors_{};
  std::array<mmsghdr, kCount> messages_{};
  std::array<asio::ip::udp::endpoint, kCount> targets_{};
  std::vector<std::vector<std::uint8_t>> held_;
};

bool is_refused_target(const std::error_code& error) {
  return error == asio::error::connection_refused || error == asio::error::connection_reset;
}

}  // namespace

void start_forwarders(runtime::TaskSet& tasks, quic::Connection connection, RelaySockets sockets, RelayRole role,
                      const runtime::Timing& timing) {
  auto last_senders = std::make_shared<LastSenders>();
  auto ids = std::make_shared<MessageIdCounter>();
  // Every datagram passes through the connection: the relay runs on the connection's own
  // thread, with its sockets served there, so that a datagram crosses no thread on its way.
  // One thread runs all four tasks, so a channel's receiver and the sender share its socket.
  const auto executor = connection.executor();
  RelaySockets moved;
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    if (sockets[channel]) moved[channel] = move_to(executor, *sockets[channel]);
  }
  for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
    tasks.spawn_on(executor, [connection, socket = moved[channel], channel, last_senders, ids, role, timing]() {
      return relay_udp_to_peer(connection, socket, static_cast<std::uint8_t>(channel), last_senders, ids, role, timing);
    });
  }
  tasks.spawn_on(executor, [connection, moved, last_senders, role, timing]() {
    return relay_peer_to_udp(connection, moved, last_senders, role, timing);
  });
}

asio::awaitable<void> relay_udp_to_peer(quic::Connection connection, std::shared_ptr<asio::ip::udp::socket> socket,
                                        std::uint8_t channel, std::shared_ptr<LastSenders> last_senders,
                                        std::shared_ptr<MessageIdCounter> ids, RelayRole role,
                                        runtime::Timing timing) {
  if (!socket) co_return;
  ReceiveBatch batch;
  std::vector<std::uint8_t> fragment(kFragmentHeaderSize + kMaxFragmentPayload);
  std::error_code error;
  // Datagrams that are already queued are taken without a trip through the runtime, a batch
  // per system call; the task waits only when the socket is empty, and yields now and then
  // under a flood.
  socket->non_blocking(true, error);
  const auto executor = co_await asio::this_coro::executor;
  std::size_t in_a_row = 0;
  for (;;) {
    const std::size_t received = batch.receive(socket->native_handle(), role == RelayRole::Player, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      in_a_row = 0;
      auto [wait_error] = co_await socket->async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
      if (wait_error) co_return;
      continue;
    }
    if (role == RelayRole::Player) {
      if (error) co_return;
    } else {
      if (is_refused_target(error)) {
        // Nothing listens on the streaming host's port yet: try again shortly.
        co_await runtime::sleep_for(timing.refused_receive_retry);
        continue;
      }
      if (error) co_return;
    }
    for (std::size_t i = 0; i < received; ++i) {
      if (++in_a_row % kDatagramsBeforeYield == 0) co_await asio::post(executor, asio::use_awaitable);
      if (role == RelayRole::Player) last_senders->set(channel, batch.sender(i));
      const std::size_t size = batch.size(i);
      if (size == 0 || batch.truncated(i)) continue;

      const std::size_t payload = fragment_payload_size(connection.max_datagram_size());
      if (payload < kMinFragmentPayload) continue;
      const std::size_t count = fragment_count(size, payload);
      if (count > kMaxFragments) continue;
      FragmentHeader header{channel, 0, static_cast<std::uint8_t>(count), ids->take()};
      std::uint8_t* const slot = batch.slot(i);
      if (count == 1) {
        // The header goes into the room left before the message: no copy.
        header.write_to(slot);
        (void)connection.send_datagram(std::span(slot, kFragmentHeaderSize + size));
        continue;
      }
      const std::uint8_t* const message = slot + kFragmentHeaderSize;
      for (std::size_t index = 0; index < count; ++index) {
        const std::size_t offset = index * payload;
        const std::size_t length = std::min(payload, size - offset);
        header.index = static_cast<std::uint8_t>(index);
        header.write_to(fragment.data());
        std::copy_n(message + offset, length, fragment.data() + kFragmentHeaderSize);
        // A refused fragment is lost; the rest are still offered.
        (void)connection.send_datagram(std::span(fragment.data(), kFragmentHeaderSize + length));
      }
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
  SendBatch batch;
  for (;;) {
    auto first = co_await connection.read_datagram();
    if (!first) co_return;
    // The datagrams that arrived with this one are taken at once, and their messages leave in
    // runs, a system call for each.
    std::optional<std::vector<std::uint8_t>> datagram = std::move(*first);
    const auto now = std::chrono::steady_clock::now();
    for (; datagram; datagram = connection.take_datagram()) {
      std::uint8_t channel = 0;
      std::span<const std::uint8_t> message;
      if (auto single = single_fragment_message(*datagram)) {
        // A message of one fragment is sent from where it arrived.
        channel = single->channel;
        message = single->payload;
        (void)batch.hold(std::move(*datagram));
      } else {
        auto joined = reassemble_datagram(table, *datagram, now);
        if (!joined) continue;
        channel = joined->channel;
        message = batch.hold(std::move(joined->bytes));
      }
      if (!sockets[channel]) continue;
      std::optional<asio::ip::udp::endpoint> target;
      if (role == RelayRole::Player) {
        target = last_senders->get(channel);
        if (!target) continue;
      }
      batch.add(channel, message, target);
      if (batch.full()) co_await batch.send(sockets);
    }
    if (!batch.empty()) co_await batch.send(sockets);
  }
}

}  // namespace tavrin::tunnel
