// The datagram relay of one end, against a far end that speaks fragments by hand.
#include <asio/ip/udp.hpp>

#include "runtime/shared_runtime.h"
#include "runtime/spawn.h"
#include "runtime/task_set.h"
#include "runtime/timers.h"
#include "tunnel/datagram_relay.h"
#include "tunnel_test_support.h"

namespace tavrin::tunnel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fragment(std::uint8_t channel, std::uint32_t id, const std::string& payload) {
  Bytes out(kFragmentHeaderSize);
  FragmentHeader{channel, 0, 1, id}.write_to(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

template <class T>
T join(runtime::TaskHandle<T> task) {
  auto joined = task.join_blocking();
  EXPECT_TRUE(joined) << joined.error();
  return std::move(*joined);
}

// Two endpoints on loopback and one connection between them: `near` runs the relay under
// test, `far` plays the other end.
class Relay : public ::testing::Test {
 protected:
  quic::Endpoint dialler = bind({});
  quic::Endpoint listener = bind({build_stream_alpn()});
  std::optional<quic::Connection> near, far;
  runtime::TaskSet tasks;

  void SetUp() override {
    auto accepted = runtime::spawn_task([listener = listener]() -> asio::awaitable<std::optional<quic::Connection>> {
      auto incoming = co_await listener.accept();
      if (!incoming) co_return std::nullopt;
      auto connection = co_await incoming->accept();
      if (!connection) co_return std::nullopt;
      co_return std::move(*connection);
    });
    quic::EndpointAddr to{listener.id(), {}};
    to.addrs.insert(quic::IpAddr{{asio::ip::address_v4::loopback(), listener.local_endpoint().port()}});
    auto dialled = runtime::spawn_task([dialler = dialler, to]() -> asio::awaitable<std::optional<quic::Connection>> {
      auto connection = co_await dialler.connect(to, build_stream_alpn());
      if (!connection) co_return std::nullopt;
      co_return std::move(*connection);
    });
    near = join(std::move(dialled));
    far = join(std::move(accepted));
    ASSERT_TRUE(near && far);
  }

  void TearDown() override {
    tasks.abort_all();
    for (auto& endpoint : {dialler, listener}) {
      (void)runtime::spawn_task([endpoint]() -> asio::awaitable<void> { co_await endpoint.close(); }).join_blocking();
    }
  }

  static quic::Endpoint bind(std::vector<std::string> alpns) {
    quic::EndpointConfig config;
    config.alpns = std::move(alpns);
    config.bind_address = asio::ip::address_v4::loopback();
    return std::move(*quic::Endpoint::bind(runtime::shared_executor(), config));
  }

  // The far end's next datagram, or nothing within `limit`.
  std::optional<Bytes> far_read(std::chrono::milliseconds limit = 2s) {
    return join(runtime::spawn_task([far = *far, limit]() -> asio::awaitable<std::optional<Bytes>> {
      auto read_op = far.read_datagram();
      auto read = co_await runtime::with_deadline(limit, std::move(read_op));
      if (!read || !*read) co_return std::nullopt;
      co_return std::move(**read);
    }));
  }

  static std::shared_ptr<asio::ip::udp::socket> local_socket(std::optional<std::uint16_t> connect_to = {}) {
    auto socket = std::make_shared<asio::ip::udp::socket>(
        runtime::shared_executor(), asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
    if (connect_to) socket->connect({asio::ip::address_v4::loopback(), *connect_to});
    return socket;
  }
};

TEST_F(Relay, ThePlayerRoleAnswersTheLastLocalSenderOfEachChannel) {
  RelaySockets sockets{local_socket(), local_socket(), local_socket()};
  const std::uint16_t channel_one = sockets[1]->local_endpoint().port();
  start_forwarders(tasks, *near, sockets, RelayRole::Player, tavrin::testing::short_tunnel_timing());

  auto first = LocalSocket::udp(channel_one);
  // Nobody has sent on the channel yet: the far end's message has nowhere to go.
  ASSERT_TRUE(far->send_datagram(fragment(1, 90, "early")));
  EXPECT_EQ(first.receive(16, 200ms), "");

  ASSERT_TRUE(first.send("hello"));
  EXPECT_EQ(far_read(), fragment(1, 0, "hello"));
  ASSERT_TRUE(far->send_datagram(fragment(1, 91, "back")));
  EXPECT_EQ(first.receive(16), "back");

  auto second = LocalSocket::udp(channel_one);
  ASSERT_TRUE(second.send("b"));
  EXPECT_EQ(far_read(), fragment(1, 1, "b"));
  ASSERT_TRUE(far->send_datagram(fragment(1, 92, "to second")));
  EXPECT_EQ(second.receive(16), "to second");
  EXPECT_EQ(first.receive(16, 200ms), "");

  // An empty datagram is not carried and takes no id, but its sender becomes the last one.
  ASSERT_TRUE(first.send(""));
  ASSERT_TRUE(first.send("x"));
  EXPECT_EQ(far_read(), fragment(1, 2, "x"));
  ASSERT_TRUE(far->send_datagram(fragment(1, 93, "to first")));
  EXPECT_EQ(first.receive(16), "to first");
}

TEST_F(Relay, TheHostRoleWaitsForAStreamingHostThatIsNotListeningYet) {
  // A port that stays unbound for a while: one of a claimed base's, which no other test takes
  // and which lies below the ports the system hands out to sockets bound to port 0.
  const auto target = static_cast<std::uint16_t>(tavrin::testing::free_port_base() + 9);
  RelaySockets sockets{local_socket(target), local_socket(target), local_socket(target)};
  start_forwarders(tasks, *near, sockets, RelayRole::Host, tavrin::testing::short_tunnel_timing());

  // Nothing listens: the message is refused, and the refusal shows in the relay's receive.
  ASSERT_TRUE(far->send_datagram(fragment(0, 1, "lost")));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(tasks.size(), 4u);

  asio::ip::udp::socket streaming_host(runtime::shared_executor(), {asio::ip::address_v4::loopback(), target});
  ASSERT_TRUE(far->send_datagram(fragment(0, 2, "found")));
  std::array<char, 64> buffer;
  asio::ip::udp::endpoint relay;
  const auto got = streaming_host.receive_from(asio::buffer(buffer), relay);
  EXPECT_EQ(std::string(buffer.data(), got), "found");
  streaming_host.send_to(asio::buffer(std::string("reply")), relay);
  EXPECT_EQ(far_read(), fragment(0, 0, "reply"));  // the refused channel still relays
}

// The largest local datagram is carried whole; one a byte longer would only fit the receive
// buffer cut short, and a cut message must not pass for the whole one: it is dropped, and it
// takes no id.
TEST_F(Relay, ALocalDatagramLongerThanAMessageIsDroppedInBothRoles) {
  for (const RelayRole role : {RelayRole::Player, RelayRole::Host}) {
    SCOPED_TRACE(role == RelayRole::Player ? "player role" : "host role");
    // The streaming host's side of the host role: a bound socket the relay's socket is
    // connected to, sending from there.
    asio::ip::udp::socket streaming_host(runtime::shared_executor(), {asio::ip::address_v4::loopback(), 0});
    const auto host_port = streaming_host.local_endpoint().port();
    RelaySockets sockets = role == RelayRole::Player
                               ? RelaySockets{local_socket(), local_socket(), local_socket()}
                               : RelaySockets{local_socket(host_port), local_socket(host_port), local_socket(host_port)};
    const asio::ip::udp::endpoint relay_socket{asio::ip::address_v4::loopback(), sockets[2]->local_endpoint().port()};
    runtime::TaskSet relay_tasks;
    start_forwarders(relay_tasks, *near, sockets, role, tavrin::testing::short_tunnel_timing());

    const auto send_local = [&](const std::string& bytes) {
      std::error_code error;
      streaming_host.send_to(asio::buffer(bytes), relay_socket, 0, error);
      ASSERT_FALSE(error) << error.message();
    };
    const std::size_t payload = fragment_payload_size(near->max_datagram_size());
    ASSERT_GE(payload, kMinFragmentPayload);
    const auto fragments_of = [&](std::size_t size) { return static_cast<std::uint8_t>(fragment_count(size, payload)); };

    const struct {
      std::size_t size;
      bool carried;
    } cases[] = {{kMaxMessageSize + 1, false}, {kMaxMessageSize, true}, {kMaxMessageSize + 1000, false}, {3, true}};
    std::uint32_t next_id = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      send_local(std::string(c.size, 'v'));
      if (!c.carried) continue;
      // Every fragment of a carried message, in order, under the next id: a dropped one took none.
      const std::uint8_t count = fragments_of(c.size);
      std::size_t bytes = 0;
      for (std::uint8_t index = 0; index < count; ++index) {
        auto got = far_read();
        ASSERT_TRUE(got);
        ASSERT_GT(got->size(), kFragmentHeaderSize);
        const auto header = FragmentHeader::read_from(got->data());
        EXPECT_EQ(header.channel, 2);
        EXPECT_EQ(header.count, count);
        EXPECT_EQ(header.message_id, next_id);
        bytes += got->size() - kFragmentHeaderSize;
      }
      EXPECT_EQ(bytes, c.size);
      ++next_id;
    }
    EXPECT_FALSE(far_read(200ms));
    relay_tasks.abort_all();
    EXPECT_TRUE(eventually([&] { return relay_tasks.size() == 0; }));
  }
}

TEST_F(Relay, AbortingTheTasksStopsTheRelayAndFreesItsPorts) {
  RelaySockets sockets{local_socket(), local_socket(), local_socket()};
  const auto port = sockets[0]->local_endpoint().port();
  start_forwarders(tasks, *near, std::move(sockets), RelayRole::Player, tavrin::testing::short_tunnel_timing());
  EXPECT_EQ(tasks.size(), 4u);
  tasks.abort_all();
  EXPECT_TRUE(eventually([&] { return tasks.size() == 0; }));
  EXPECT_TRUE(eventually([&] {
    asio::ip::udp::socket again(runtime::shared_executor());
    std::error_code error;
    again.open(asio::ip::udp::v4(), error);
    again.bind({asio::ip::address_v4::loopback(), port}, error);
    return !error;
  }));
}

}  // namespace
}  // namespace tavrin::tunnel::testing
