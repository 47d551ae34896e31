// The admission exchange from each side, against a scripted far end.
#include <asio/ip/udp.hpp>

#include "runtime/shared_runtime.h"
#include "runtime/spawn.h"
#include "tunnel_test_support.h"

namespace tavrin::tunnel::testing {
namespace {

// Short waits for the far end's answers. The connect keeps the longer limit: a loaded machine
// (every test program at once) can take more than a few hundred milliseconds for a handshake.
runtime::Timing quick_timing() {
  auto timing = tavrin::testing::short_tunnel_timing();
  // The three limits shortened here are what the tests below run out. The answer limit is the one
  // a silent host hits, which makes the player report "deadline has elapsed".
  timing.answer_byte_limit = 300ms;
  timing.first_stream_limit = 300ms;
  timing.ticket_read_limit = 300ms;
  return timing;
}

// Binds on the loopback address through the shared executor. A host end passes the stream ALPN it
// accepts, and a player end passes none.
quic::Endpoint bind_endpoint(std::vector<std::string> alpns = {}) {
  quic::EndpointConfig config;
  config.alpns = std::move(alpns);
  config.bind_address = asio::ip::address_v4::loopback();
  auto endpoint = quic::Endpoint::bind(runtime::shared_executor(), config);
  EXPECT_TRUE(endpoint) << endpoint.error();
  return std::move(*endpoint);
}

// Names the endpoint by its id and gives a single loopback address with the endpoint's bound port,
// so the dialling side has exactly one place to try.
quic::EndpointAddr loopback_addr(const quic::Endpoint& endpoint) {
  quic::EndpointAddr addr{endpoint.id(), {}};
  addr.addrs.insert(quic::IpAddr{{asio::ip::address_v4::loopback(), endpoint.local_endpoint().port()}});
  return addr;
}

// Closing is a coroutine, so it runs as a spawned task and this thread blocks until it ends. The
// join's result is ignored because the tests only need the endpoint gone.
void close_endpoint(const quic::Endpoint& endpoint) {
  auto closing = runtime::spawn_task([endpoint]() -> asio::awaitable<void> { co_await endpoint.close(); });
  (void)closing.join_blocking();
}

// A far end that reads the player's ticket frame and then does `answer` on the first
// stream; the task's value is how the connection ended.
template <class Answer>
auto scripted_host(quic::Endpoint host, Answer answer) {
  // Every step that fails ends the task with a plain error, so the tests can tell a broken script
  // from a connection that closed.
  return runtime::spawn_task([host, answer]() mutable -> asio::awaitable<Result<quic::ConnectionError>> {
    auto incoming = co_await host.accept();
    if (!incoming) co_return fail("no attempt");
    auto connection = co_await incoming->accept();
    if (!connection) co_return fail(connection.error());
    auto first = co_await connection->accept_bi();
    if (!first) co_return fail(first.error().text());
    std::array<std::uint8_t, 512> frame;
    // Reads until the player ends or breaks its send side and throws the bytes away, so answer
    // runs only after the whole ticket frame has been sent.
    while (true) {
      auto read = co_await first->recv.read_some(frame);
      if (!read || *read == 0) break;
    }
    // answer receives the send half and returns an awaitable. It is awaited before the close is
    // awaited, so the player sees the answer, or the bare finish, first.
    auto answered = answer(first->send);
    co_await std::move(answered);
    co_return co_await connection->closed();
  });
}

class Admission : public TunnelTest {
 protected:
  // Pairs the host's address with a valid ticket made out to the player's endpoint id text, so
  // only the far end's behaviour changes from test to test.
  records::ConnectionDetails details_for(const quic::Endpoint& player, const quic::EndpointAddr& host_addr) {
    return {host_addr, tickets.make_ticket(ConnectTickets::Kind::Valid, quic::endpoint_id_text(player.id()))};
  }
  Result<quic::Connection> dial(const quic::Endpoint& player, records::ConnectionDetails details,
                                runtime::Timing timing = quick_timing()) {
    // connect_peer runs as a runtime task. A failed join and a failed connect both come back to
    // the caller as a plain error.
    auto task = runtime::spawn_task([player, details = std::move(details), timing]() mutable {
      return connect_peer(player, std::move(details), timing);
    });
    auto joined = task.join_blocking();
    if (!joined) return fail(joined.error());
    return std::move(*joined);
  }
};

TEST_F(Admission, AnAnswerOtherThanAdmittedIsDeclinedAndClosedWithCodeZero) {
  auto player = bind_endpoint();
  auto host_end = bind_endpoint({build_stream_alpn()});
  auto host_task = scripted_host(host_end, [](quic::SendStream& send) -> asio::awaitable<void> {
    // One byte that is not the admitted answer. The player declines and closes, and the host task
    // observes code 0 with the player's usual reason.
    const std::array<std::uint8_t, 1> wrong{0x02};
    (void)co_await send.write_all(wrong);
    (void)co_await send.finish();
  });
  auto result = dial(player, details_for(player, loopback_addr(host_end)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kDeclinedMessage);
  auto joined = host_task.join_blocking();
  ASSERT_TRUE(joined && *joined);
  const auto& closed = *joined;
  EXPECT_EQ(closed->kind, quic::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "Tavrin disconnected");
  close_endpoint(player);
  close_endpoint(host_end);
}

TEST_F(Admission, AFirstStreamEndedWithoutAByteIsDeclined) {
  auto player = bind_endpoint();
  auto host_end = bind_endpoint({build_stream_alpn()});
  // Finishing without writing means the player reads end of stream before any answer byte.
  auto host_task = scripted_host(host_end, [](quic::SendStream& send) -> asio::awaitable<void> {
    (void)co_await send.finish();
  });
  auto result = dial(player, details_for(player, loopback_addr(host_end)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kDeclinedMessage);
  auto joined = host_task.join_blocking();
  EXPECT_TRUE(joined && *joined);
  close_endpoint(player);
  close_endpoint(host_end);
}

TEST_F(Admission, AHostThatNeverAnswersRunsOutTheAnswerDeadline) {
  auto player = bind_endpoint();
  auto host_end = bind_endpoint({build_stream_alpn()});
  // The host neither writes nor finishes, so only the player's shortened answer limit from
  // quick_timing ends the wait.
  auto host_task = scripted_host(host_end, [](quic::SendStream&) -> asio::awaitable<void> { co_return; });
  auto result = dial(player, details_for(player, loopback_addr(host_end)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "deadline has elapsed");
  (void)host_task.join_blocking();
  close_endpoint(player);
  close_endpoint(host_end);
}

TEST_F(Admission, AHandshakeThatNeverEndsRunsOutTheConnectDeadline) {
  // A plain UDP socket that never reads or replies, so a handshake sent to it can never complete.
  asio::ip::udp::socket silent(runtime::shared_executor(), {asio::ip::address_v4::loopback(), 0});
  auto player = bind_endpoint();
  quic::EndpointAddr nowhere{player.id(), {}};
  // Flipping one bit gives an id other than the player's own. The address list points only at the
  // silent socket.
  nowhere.id[0] ^= 1;
  nowhere.addrs.insert(quic::IpAddr{silent.local_endpoint()});
  auto timing = quick_timing();
  // Only the connect limit is set here. The wait ends on it and reports kNoAnswerMessage, not the
  // answer deadline.
  timing.peer_connect_limit = 400ms;
  auto result = dial(player, {nowhere, "ticket"}, timing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoAnswerMessage);
  close_endpoint(player);
}

TEST_F(Admission, AGamingPcWithAnotherIdCannotBeReached) {
  auto player = bind_endpoint();
  auto impostor = gateway.addr();
  // The address still leads to the test gateway, but the id is no longer the gateway's, and the
  // dial must fail as unreachable.
  impostor.id[5] ^= 0x40;
  auto result = dial(player, {impostor, "ticket"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUnreachableMessage);
  close_endpoint(player);
}

// The host end's side of the same exchange, seen from a player that misbehaves.
asio::awaitable<Result<quic::ConnectionError>> dial_and_wait(quic::Endpoint player, quic::EndpointAddr gateway,
                                                             std::string frame) {
  // An empty frame opens no stream at all. A non-empty one is written but the stream is never
  // finished, so the host is left waiting for more bytes.
  auto dialled_op = player.connect(gateway, build_stream_alpn());
  auto connection = co_await std::move(dialled_op);
  if (!connection) co_return fail(connection.error());
  std::optional<quic::BiStream> first;
  if (!frame.empty()) {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return fail(opened.error().text());
    first.emplace(std::move(*opened));
    auto bytes = std::vector<std::uint8_t>(frame.begin(), frame.end());
    (void)co_await first->send.write_all(bytes);
  }
  // The value is how the host end closed the connection, which the tests check for code 1 and the
  // rejection reason.
  co_return co_await connection->closed();
}

TEST_F(Admission, TheHostRefusesAPlayerThatIsTooSlow) {
  // This gateway uses quick_timing, so its ticket read limit is 300 ms and each stall below is cut
  // off quickly.
  TestGateway slow_gateway(gateway_port, "test host key", quick_timing());
  auto player = bind_endpoint();
  // Three stalls: no stream, a two-byte length prefix alone, and a prefix followed by fewer text
  // bytes than it announces. Each must be rejected the same way.
  for (const std::string& frame : {std::string(), std::string("\x00\x10", 2), std::string("\x00\x10tavrin-1|", 11)}) {
    auto closed = run_async(dial_and_wait(player, slow_gateway.addr(), frame));
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->kind, quic::ConnectionError::Kind::ApplicationClosed) << frame.size();
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "Tavrin connection rejected");
  }
  // Each of the three refused attempts must end one handler on the gateway side.
  EXPECT_TRUE(eventually([&] { return slow_gateway.handlers_ended() == 3; }));
  close_endpoint(player);
}

TEST_F(Admission, AFrameLongerThanTheLimitIsRefusedUnread) {
  auto player = bind_endpoint();
  // 385 announced, and only two bytes sent: the refusal cannot have waited for the text.
  auto closed = run_async(dial_and_wait(player, gateway.addr(), std::string("\x01\x81", 2)));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->code, 1u);
  close_endpoint(player);
}

TEST_F(Admission, OnePlayerAtATimeAndARefusedTicketIsNotSpent) {
  auto first_player = bind_endpoint();
  auto second_player = bind_endpoint();
  auto first = dial(first_player, details_for(first_player, gateway.addr()), tavrin::testing::short_tunnel_timing());
  ASSERT_TRUE(first) << first.error();

  const auto second_details = details_for(second_player, gateway.addr());
  auto refused = dial(second_player, second_details, tavrin::testing::short_tunnel_timing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kDeclinedMessage);
  // Only the first player's ticket counts as used. The refused second ticket stays unspent, so the
  // same details can be admitted once the slot is free.
  EXPECT_EQ(gateway.used_tickets().entries().size(), 1u);

  first->close(0, "Tavrin disconnected");
  // The gateway frees its single player slot only after it notices the close, so the test polls
  // before it dials again.
  ASSERT_TRUE(eventually([&] { return player_slot_free(); }));
  auto admitted = dial(second_player, second_details, tavrin::testing::short_tunnel_timing());
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(gateway.used_tickets().entries().size(), 2u);

  // And the same ticket once more, while its id is remembered, is refused.
  admitted->close(0, "Tavrin disconnected");
  ASSERT_TRUE(eventually([&] { return player_slot_free(); }));
  auto again = dial(second_player, second_details, tavrin::testing::short_tunnel_timing());
  ASSERT_FALSE(again);
  close_endpoint(first_player);
  close_endpoint(second_player);
}

TEST_F(Admission, AStreamWithAnUnknownSlotIsEndedAndTheOthersGoOn) {
  auto player = bind_endpoint();
  auto admitted = dial(player, details_for(player, gateway.addr()), tavrin::testing::short_tunnel_timing());
  ASSERT_TRUE(admitted) << admitted.error();
  // Opens a stream whose first byte is the slot, sends two more bytes, finishes, then reads
  // everything back. A clean end is tagged "<end>", and a failed read is tagged with its error
  // text in angle brackets.
  auto exchange = [&](std::uint8_t slot) {
    return run_async([](quic::Connection connection, std::uint8_t slot) -> asio::awaitable<std::string> {
      auto opened = co_await connection.open_bi();
      if (!opened) co_return "no stream";
      const std::array<std::uint8_t, 3> bytes{slot, 'h', 'i'};
      (void)co_await opened->send.write_all(bytes);
      (void)co_await opened->send.finish();
      std::string got;
      std::array<std::uint8_t, 64> buffer;
      for (;;) {
        auto read = co_await opened->recv.read_some(buffer);
        if (!read) co_return got + "<" + read.error().text() + ">";
        if (*read == 0) co_return got + "<end>";
        got.append(reinterpret_cast<const char*>(buffer.data()), *read);
      }
    }(*admitted, slot));
  };
  EXPECT_EQ(exchange(3).substr(0, 1), "<");  // ended without a byte
  // Slot 2 sends back the two bytes that follow the slot byte and then finishes its side.
  EXPECT_EQ(exchange(2), "hi<end>");
  // The unknown slot ended only its own stream. The connection itself carries no close error.
  EXPECT_FALSE(admitted->close_error());
  admitted->close(0, "Tavrin disconnected");
  close_endpoint(player);
}

}  // namespace
}  // namespace tavrin::tunnel::testing
