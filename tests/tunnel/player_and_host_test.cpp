// The player end against the host end over the real transport on loopback.
#include "storage/player_commands.h"
#include "storage/stream_helpers.h"
#include "tunnel_test_support.h"

namespace tavrin::tunnel::testing {
namespace {

TEST_F(TunnelTest, AnAdmittedTunnelServesEachTcpPortOnItsOwnSlot) {
  for (std::size_t slot = 0; slot < 3; ++slot) host.set_tcp(slot, {.greeting = "port " + std::to_string(slot)});
  auto address = connect();
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->address().to_string(), "127.0.0.1");
  EXPECT_EQ(address->port(), seat_port);

  for (std::size_t slot = 0; slot < 3; ++slot) {
    auto local = LocalSocket::tcp(tcp_port(seat_port, slot));
    ASSERT_TRUE(local.connected()) << slot;
    const std::string greeting = "port " + std::to_string(slot);
    EXPECT_EQ(local.receive(greeting.size()), greeting);  // the gaming PC pushes first
    EXPECT_TRUE(local.send("ping " + std::to_string(slot)));
    EXPECT_EQ(local.receive(6), "ping " + std::to_string(slot));
    EXPECT_EQ(host.tcp_connections(slot), 1u);
  }
  EXPECT_EQ(gateway.used_tickets().entries().size(), 1u);
  EXPECT_FALSE(player_slot_free());
}

TEST_F(TunnelTest, HalfClosesArePassedOnBothWays) {
  host.set_tcp(0, {.farewell = " and goodbye"});
  host.set_tcp(1, {.greeting = "hello", .end_after_greeting = true});
  ASSERT_TRUE(connected());

  // The player's program ends its sending side; the gaming PC's answer still arrives.
  auto player_first = LocalSocket::tcp(tcp_port(seat_port, 0));
  EXPECT_TRUE(player_first.send("abc"));
  player_first.shutdown_sending();
  EXPECT_EQ(player_first.receive_to_end(), "abc and goodbye");

  // The gaming PC ends its side first; the player's later bytes still reach it.
  auto host_first = LocalSocket::tcp(tcp_port(seat_port, 1));
  EXPECT_EQ(host_first.receive_to_end(), "hello");
  EXPECT_TRUE(host_first.send("still here"));
  EXPECT_TRUE(host.wait_until([&] { return host.tcp_received(1) == "still here"; }));
}

TEST_F(TunnelTest, DatagramsCrossBothWaysAndAnswersGoToTheLastSender) {
  ASSERT_TRUE(connected());
  auto first = LocalSocket::udp(udp_port(seat_port, 1));
  EXPECT_TRUE(first.send("one"));
  EXPECT_EQ(first.receive(3), "one");  // echoed by the gaming PC
  EXPECT_EQ(host.udp_received(1), std::vector<std::string>{"one"});

  // A second program on the same port takes the channel's answers over.
  auto second = LocalSocket::udp(udp_port(seat_port, 1));
  EXPECT_TRUE(second.send("two"));
  EXPECT_EQ(second.receive(3), "two");
  EXPECT_TRUE(host.push_udp(1, "pushed"));
  EXPECT_EQ(second.receive(6), "pushed");
  EXPECT_EQ(first.receive(6, 200ms), "");

  // The largest local datagram travels in fragments and arrives whole, both ways. Its 15
  // fragments each way outgrow a new connection's first window: those held back wait for the
  // acknowledgements. Datagrams may still be lost (a machine that stalls one side for longer
  // than the path's round trips allow), so, like the program on top, send again until one
  // arrives. Whatever arrives must be whole.
  auto large = LocalSocket::udp(udp_port(seat_port, 2));
  std::string big(16384, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string arrived;
  for (int attempt = 0; attempt < 10 && arrived.empty(); ++attempt) {
    EXPECT_TRUE(large.send(big));
    arrived = large.receive(big.size(), 2s);
  }
  EXPECT_EQ(arrived, big);

  // An empty datagram is not carried.
  EXPECT_TRUE(first.send(""));
  EXPECT_TRUE(first.send("after"));
  ASSERT_TRUE(host.wait_until([&] { return host.udp_received(1).size() == 3; }));
  EXPECT_EQ(host.udp_received(1).back(), "after");
}

TEST_F(TunnelTest, ASecondConnectForTheSamePortReusesTheOpenTunnel) {
  ASSERT_TRUE(connected());
  const Tunnel* before = tunnel();
  auto again = connect();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port(), seat_port);
  EXPECT_EQ(tunnel(), before);
  EXPECT_EQ(connect_requests(), 1u);
  EXPECT_EQ(gateway.used_tickets().entries().size(), 1u);
}

TEST_F(TunnelTest, AnotherPortReplacesTheTunnel) {
  ASSERT_TRUE(connected());
  const std::uint16_t other = tavrin::testing::free_port_base({gateway_port, seat_port});
  auto moved = connect(other);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->port(), other);
  EXPECT_EQ(connect_requests(), 2u);
  EXPECT_EQ(gateway.used_tickets().entries().size(), 2u);
  EXPECT_TRUE(eventually([&] { return gateway.handlers_ended() == 1; }));  // the old connection was closed
  EXPECT_TRUE(eventually([&] { return tcp_port_free(seat_port); }));
  auto local = LocalSocket::tcp(other);
  EXPECT_TRUE(local.send("x"));
  EXPECT_EQ(local.receive(1), "x");
}

TEST_F(TunnelTest, AClosedConnectionIsReplacedAtTheNextConnect) {
  ASSERT_TRUE(connected());
  tunnel()->connection().close(0, "gone");
  // Until then the listeners accept and end every local connection at once.
  auto local = LocalSocket::tcp(seat_port);
  EXPECT_TRUE(local.connected());
  EXPECT_TRUE(local.ended());
  ASSERT_TRUE(eventually([&] { return player_slot_free(); }));
  ASSERT_TRUE(connected());
  EXPECT_EQ(connect_requests(), 2u);
  EXPECT_TRUE(tunnel()->is_open());
}

TEST_F(TunnelTest, RefusedTicketsLeaveNoTunnelAndNoPortBound) {
  using Kind = ConnectTickets::Kind;
  const Kind refused[] = {Kind::Forged,        Kind::Expired,   Kind::TooFarAhead,
                          Kind::WrongPort,     Kind::UpperCasePeer, Kind::Oversized};
  for (Kind kind : refused) {
    tickets.next(kind);
    auto result = connect();
    ASSERT_FALSE(result) << static_cast<int>(kind);
    EXPECT_EQ(result.error(), kDeclinedMessage) << static_cast<int>(kind);
    EXPECT_EQ(tunnel(), nullptr);
    EXPECT_TRUE(tcp_port_free(seat_port));
  }
  EXPECT_TRUE(gateway.used_tickets().entries().empty());
  EXPECT_TRUE(eventually([&] { return gateway.handlers_ended() == std::size(refused); }));
}

TEST_F(TunnelTest, TicketsAtTheEdgesOfTheirFormAreAdmitted) {
  using Kind = ConnectTickets::Kind;
  for (Kind kind : {Kind::LongestFramed, Kind::UpperCaseSignature}) {
    tickets.next(kind);
    auto result = connect();
    ASSERT_TRUE(result) << result.error();
    drop_tunnel();
    ASSERT_TRUE(eventually([&] { return player_slot_free(); }));
  }
  EXPECT_EQ(tickets.issued().front().size(), 384u);
}

TEST_F(TunnelTest, AReusedTicketIdIsRefused) {
  ASSERT_TRUE(connected());
  drop_tunnel();
  ASSERT_TRUE(eventually([&] { return player_slot_free(); }));
  tickets.next(ConnectTickets::Kind::Reused);
  auto reused = connect();
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), kDeclinedMessage);
  EXPECT_EQ(gateway.used_tickets().entries().size(), 1u);
}

TEST_F(TunnelTest, AStaleOrMissingServiceClockRefusesEveryTicket) {
  // The check's clock stands still, so however long a connection takes, the learnt clock's
  // age is exactly what is set here.
  const auto now = std::chrono::steady_clock::now();
  gateway.time_base().fix_now(now);
  gateway.time_base().set({now - 46s, 0});
  EXPECT_EQ(connect().error(), kDeclinedMessage);
  gateway.register_now();
  // 45 s old still counts: the service's time is then taken as 45 s later.
  const auto unix_now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  gateway.time_base().set({now - 45s, unix_now - 45});
  EXPECT_TRUE(connected());
  drop_tunnel();

  TestGateway unregistered(gateway_port, "test host key", tavrin::testing::short_tunnel_timing(), {}, false);
  ConnectTickets other_tickets{service, unregistered.host_key(), gateway_port, unregistered.addr()};
  EXPECT_EQ(connect().error(), kDeclinedMessage);
}

TEST_F(TunnelTest, ATicketTooLongToFrameIsNotSent) {
  tickets.next(ConnectTickets::Kind::Unframeable);
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kTicketTooLongMessage);
  EXPECT_EQ(gateway.handlers_ended(), 0u);
}

TEST_F(TunnelTest, WithoutASignInNothingIsAsked) {
  ASSERT_TRUE(run_async(account::account_logout(app, *state)));
  service.http().clear_requests();
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSignInMessage);
  EXPECT_EQ(connect_requests(), 0u);
}

TEST_F(TunnelTest, ABusyLocalTcpPortIsNamedAfterTheAdmission) {
  // Another program listens on the second port (P - 5).
  const int fd = bind_loopback(SOCK_STREAM, tcp_port(seat_port, 1));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto result = connect();
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPortInUseMessage);
  EXPECT_EQ(tunnel(), nullptr);
  EXPECT_TRUE(tcp_port_free(seat_port));  // the first listener was let go again
  EXPECT_EQ(gateway.used_tickets().entries().size(), 1u);  // the gaming PC had admitted it
}

TEST_F(TunnelTest, ABusyLocalUdpPortGivesTheSystemsText) {
  const int fd = bind_loopback(SOCK_DGRAM, udp_port(seat_port, 1));
  ASSERT_GE(fd, 0);
  auto result = connect();
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(EADDRINUSE, std::system_category()).message());
  EXPECT_EQ(tunnel(), nullptr);
  EXPECT_TRUE(tcp_port_free(seat_port));
}

TEST_F(TunnelTest, TheThirteenthLocalConnectionToAPortIsClosedAtOnce) {
  ASSERT_TRUE(connected());
  std::vector<std::unique_ptr<LocalSocket>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<LocalSocket>(SOCK_STREAM, seat_port));
    ASSERT_TRUE(held.back()->send("c" + std::to_string(i % 10)));
    ASSERT_EQ(held.back()->receive(2), "c" + std::to_string(i % 10));
  }
  auto thirteenth = LocalSocket::tcp(seat_port);
  EXPECT_TRUE(thirteenth.ended());
  auto other_port = LocalSocket::tcp(tcp_port(seat_port, 2));
  EXPECT_TRUE(other_port.send("z"));
  EXPECT_EQ(other_port.receive(1), "z");
  for (auto& socket : held) {
    EXPECT_TRUE(socket->send("!"));
    EXPECT_EQ(socket->receive(1), "!");
  }
}

TEST_F(TunnelTest, TheSeventeenthStreamIsDroppedUntilAForwarderEnds) {
  ASSERT_TRUE(connected());
  std::vector<std::unique_ptr<LocalSocket>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<LocalSocket>(SOCK_STREAM, tcp_port(seat_port, i < 11 ? 0 : 1)));
    ASSERT_TRUE(held.back()->send("s"));
    ASSERT_EQ(held.back()->receive(1), "s") << i;
  }
  auto seventeenth = LocalSocket::tcp(tcp_port(seat_port, 2));
  EXPECT_TRUE(seventeenth.ended());
  EXPECT_EQ(host.tcp_connections(2), 0u);

  held.pop_back();  // one forwarder ends once the gaming PC's side has ended too
  ASSERT_TRUE(host.wait_until([&] { return host.open_tcp_connections(1) == 4; }));
  EXPECT_TRUE(eventually([&] {
    auto next = LocalSocket::tcp(tcp_port(seat_port, 2));
    return next.send("n") && next.receive(1, 500ms) == "n";
  }));
}

TEST_F(TunnelTest, DroppingTheTunnelOffTheRuntimeClosesEverything) {
  ASSERT_TRUE(connected());
  auto local = LocalSocket::tcp(seat_port);
  ASSERT_TRUE(local.send("x"));
  ASSERT_EQ(local.receive(1), "x");

  std::thread ui([&] { drop_tunnel(); });  // as the synchronous status poll would
  ui.join();
  EXPECT_TRUE(local.ended());
  EXPECT_TRUE(eventually([&] { return gateway.handlers_ended() == 1 && player_slot_free(); }));
  EXPECT_TRUE(eventually([&] { return tcp_port_free(seat_port); }));
  EXPECT_TRUE(host.wait_until([&] { return host.open_tcp_connections(0) == 0; }));
}

TEST_F(TunnelTest, TheStatusPollAfterTheStreamEndedReleasesTheTunnel) {
  ASSERT_TRUE(connected());
  storage::testing::record_ended_stream(*state, "Desktop");
  auto status = storage::player_status(app, *state);  // on this thread, as the UI calls it
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(tunnel(), nullptr);
  EXPECT_TRUE(eventually([&] { return gateway.handlers_ended() == 1 && player_slot_free(); }));
  EXPECT_TRUE(eventually([&] { return tcp_port_free(seat_port); }));
}

TEST_F(TunnelTest, SigningOutReleasesTheTunnel) {
  ASSERT_TRUE(connected());
  ASSERT_TRUE(run_async(account::account_logout(app, *state)));
  EXPECT_EQ(tunnel(), nullptr);
  EXPECT_TRUE(eventually([&] { return gateway.handlers_ended() == 1 && player_slot_free(); }));
}

}  // namespace
}  // namespace tavrin::tunnel::testing
