// The real gateway under attack by peers without a ticket, and a player who gets through:
// - while an admitted player streams TCP bytes and datagrams, peers flood datagrams and
//   stream data before admission, and captured client Initials are replayed from addresses
//   that never answer: the player's stream stays intact, the gateway's memory stays bounded
//   and goes back, and a new player is admitted at its first attempt;
// - peers on two other networks hold every handler permit they can, again and again: a
//   player from a third network is admitted at its first attempt;
// - Initials forged with the player's own address are replayed on and on: the player is
//   admitted at its first attempt (after one Retry);
// - peers churn through streams before admission: the gateway's memory stays bounded and
//   goes back, and the admitted player's stream stays intact.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account/session_commands.h"
#include "fixtures/background_program.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/eventually.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/hostile_peers.h"
#include "fixtures/port_base.h"
#include "fixtures/streaming_host.h"
#include "quic/endpoint_addr.h"
#include "gateway_process.h"
#include "runtime/spawn.h"
#include "tunnel/player_end.h"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using ::tavrin::testing::BackgroundProgram;
using ::tavrin::testing::kPatience;
using ::tavrin::testing::resident_kib;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build keeps freed memory in quarantine and adds shadow memory: its resident
// size says nothing about what the gateway holds. The bounds are checked in the plain build.
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// The bounds on the gateway's resident size, over its figure while it serves one player:
// while three peers flood it before admission, or twelve churn streams, at most 16 MiB more
// (before these bounds every flooding peer alone took tens of megabytes and three took
// hundreds; twelve churning peers took from 70 to over 200 MB); once they have been refused,
// within 4 MiB of that figure again.
constexpr long kFloodGrowthKib = 16 * 1024;
constexpr long kAfterwardsGrowthKib = 4 * 1024;

asio::ip::address address(const char* text) { return asio::ip::make_address(text); }

// The admitted player's traffic: TCP bytes through the tunnel and back (the streaming host
// echoes them), checked byte for byte, and datagrams to the first UDP port, whose echoes are
// counted. Runs on threads of its own until stopped.
class PlayerTraffic {
 public:
  explicit PlayerTraffic(std::uint16_t seat_port)
      : tcp_(io_), udp_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    tcp_.connect({asio::ip::address_v4::loopback(), seat_port});
    relay_ = {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(seat_port + 9)};
    tcp_thread_ = std::thread([this] { run_tcp(); });
    udp_thread_ = std::thread([this] { run_udp(); });
  }

  ~PlayerTraffic() { stop(); }

  void stop() {
    stop_ = true;
    if (tcp_thread_.joinable()) tcp_thread_.join();
    if (udp_thread_.joinable()) udp_thread_.join();
  }

  std::uint64_t tcp_bytes() const { return tcp_bytes_; }
  bool tcp_intact() const { return !tcp_broken_; }
  std::uint64_t datagrams_sent() const { return sent_; }
  std::uint64_t datagrams_echoed() const { return echoed_; }

 private:
  void run_tcp() {
    std::string chunk(1024, '\0');
    std::string back(chunk.size(), '\0');
    for (std::uint64_t round = 0; !stop_; ++round) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (round + i) % 26);
      std::error_code error;
      asio::write(tcp_, asio::buffer(chunk), error);
      if (!error) asio::read(tcp_, asio::buffer(back), error);
      if (error || back != chunk) {
        tcp_broken_ = true;
        return;
      }
      tcp_bytes_ += chunk.size();
      std::this_thread::sleep_for(2ms);
    }
  }

  void run_udp() {
    udp_.non_blocking(true);
    char buffer[2048];
    while (!stop_) {
      const std::string ping = "ping " + std::to_string(sent_.load());
      std::error_code error;
      udp_.send_to(asio::buffer(ping), relay_, 0, error);
      ++sent_;
      std::this_thread::sleep_for(10ms);
      asio::ip::udp::endpoint from;
      while (udp_.receive_from(asio::buffer(buffer), from, 0, error) > 0 && !error) ++echoed_;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket tcp_;
  asio::ip::udp::socket udp_;
  asio::ip::udp::endpoint relay_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> tcp_broken_{false};
  std::atomic<std::uint64_t> tcp_bytes_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> echoed_{0};
  std::thread tcp_thread_;
  std::thread udp_thread_;
};

class HostilePeers : public testing::GatewayProcess {
 protected:
  // The real gateway with the streaming host's stand-ins, registered; the player signed in.
  void start() {
    gateway_port_ = testing::GatewayPort::pick();
    const std::uint16_t port = gateway_port_.port;
    streaming_host_ = std::make_unique<::tavrin::testing::StreamingHost>(port);
    ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port);
    gateway_ = std::make_unique<BackgroundProgram>(TAVRIN_HOST_EXECUTABLE,
                                                   std::vector<std::string>{"--gateway", std::to_string(port)},
                                                   environment());
    ASSERT_TRUE(host_.wait_for_registrations(1, kPatience)) << gateway_->standard_error();
    endpoint_ = host_.registered_endpoint();
    ASSERT_TRUE(endpoint_);
    for (const auto& addr : endpoint_->addrs) {
      if (const auto* ip = std::get_if<quic::IpAddr>(&addr)) gateway_udp_ = ip->endpoint;
    }
    accounts_.add_account("player", "access key");
    tickets_ = std::make_unique<::tavrin::testing::ConnectTickets>(accounts_, testing::kTestHostKey, port, *endpoint_);
    seat_port_ = ::tavrin::testing::free_port_base({port});
    app_.emplace(runtime::ApplicationSettings{"app.tavrin.player", runtime::Timing{}, root() / "player",
                                              accounts_.settings()},
                 std::make_shared<runtime::Runtime>());
    auto login = runtime::spawn_task([app = *app_]() { return account::account_login(app, "player", "access key"); });
    auto signed_in = login.join_blocking();
    ASSERT_TRUE(signed_in && *signed_in) << "sign-in failed";
  }

  // A player of the signed-in app dials the gateway; the tunnel's address, or the failure.
  Result<asio::ip::tcp::endpoint> open_tunnel() {
    records::Seat seat;
    seat.port = seat_port_;
    auto opened = runtime::spawn_task([app = *app_, seat]() { return tunnel::connect_tunnel(app, app.state(), seat); });
    auto address = opened.join_blocking();
    if (!address) return fail(address.error());
    if (!*address) return fail(address->error());
    return **address;
  }

  // The legitimate player, admitted and streaming (traffic_) through its tunnel.
  void admit_streaming_player() {
    auto first = open_tunnel();
    ASSERT_TRUE(first) << first.error() << "\n" << gateway_output();
    traffic_ = std::make_unique<PlayerTraffic>(seat_port_);
    ASSERT_TRUE(::tavrin::testing::eventually([&] { return traffic_->datagrams_echoed() > 0 && traffic_->tcp_bytes() > 0; }))
        << "the player's traffic does not cross the tunnel";
  }

  void drop_tunnel() {
    auto dropped = runtime::spawn_task([app = *app_]() -> asio::awaitable<void> {
      auto slot = co_await app.state().tunnel.lock();
      slot->reset();
    });
    (void)dropped.join_blocking();
  }

  // `text` through the open tunnel's first TCP port and back from the streaming host.
  std::string echoed(const std::string& text) {
    asio::io_context io;
    asio::ip::tcp::socket tcp(io);
    tcp.connect({asio::ip::address_v4::loopback(), seat_port_});
    asio::write(tcp, asio::buffer(text));
    std::string back(text.size(), '\0');
    asio::read(tcp, asio::buffer(back));
    return back;
  }

  std::string gateway_output() const { return gateway_ ? gateway_->standard_error() : std::string(); }

  testing::GatewayPort gateway_port_;
  std::unique_ptr<::tavrin::testing::StreamingHost> streaming_host_;
  std::unique_ptr<BackgroundProgram> gateway_;
  std::optional<quic::EndpointAddr> endpoint_;
  asio::ip::udp::endpoint gateway_udp_;
  std::unique_ptr<::tavrin::testing::ConnectTickets> tickets_;
  std::uint16_t seat_port_ = 0;
  std::optional<runtime::ApplicationHandle> app_;
  std::unique_ptr<PlayerTraffic> traffic_;
};

TEST_F(HostilePeers, TheGatewayHoldsAndAPlayerGetsThrough) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  const pid_t gateway = gateway_->pid();

  ASSERT_NO_FATAL_FAILURE(admit_streaming_player());
  PlayerTraffic& traffic = *traffic_;
  const long serving_kib = resident_kib(gateway);
  ASSERT_GT(serving_kib, 0);

  // (a) Three peers without a ticket, each from a network of its own: one byte of the
  // ticket frame, then datagrams of the largest size the gateway takes and data on two more
  // streams each, until the gateway refuses them (its ticket deadline).
  long peak_kib = serving_kib;
  {
    std::vector<std::unique_ptr<::tavrin::testing::FloodingPeer>> peers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      peers.push_back(std::make_unique<::tavrin::testing::FloodingPeer>(*endpoint_, 0, 2, address(source)));
    }
    const bool all_refused = ::tavrin::testing::eventually([&] {
      peak_kib = std::max(peak_kib, resident_kib(gateway));
      return std::all_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->refused() || peer->failed(); });
    });
    ASSERT_TRUE(all_refused);
    for (const auto& peer : peers) {
      EXPECT_FALSE(peer->failed()) << "a flooding peer did not get through its handshake";
      EXPECT_GT(peer->datagrams_sent(), 0u);
    }
  }
  if (kResidentSizeMeaningful) {
    EXPECT_LE(peak_kib, serving_kib + kFloodGrowthKib)
        << "serving " << serving_kib << " KiB, at most " << peak_kib << " KiB while flooded";
    long now_kib = 0;
    EXPECT_TRUE(::tavrin::testing::eventually([&] {
      now_kib = resident_kib(gateway);
      return now_kib <= serving_kib + kAfterwardsGrowthKib;
    })) << "serving " << serving_kib << " KiB, still " << now_kib << " KiB after the floods were refused";
  }
  EXPECT_TRUE(traffic.tcp_intact());

  // (b) Twelve captured Initials, replayed every 7.2 s (past the gateway's 7 s handshake
  // limit) from 127.0.0.2, which never answers. The player streams on; once it has left,
  // twelve more from 127.0.0.3 come in, and a new player dials at once: it is admitted at
  // its first attempt (before, the replays took every handler permit for 7 s).
  auto initials = ::tavrin::testing::capture_initials(*endpoint_, 24);
  ASSERT_EQ(initials.size(), 24u);
  std::vector<std::vector<std::uint8_t>> more(initials.begin() + 12, initials.end());
  initials.resize(12);
  ::tavrin::testing::InitialReplayer replayer(std::move(initials), address("127.0.0.2"), gateway_udp_, 7200ms);
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return replayer.rounds() >= 1; }));
  std::this_thread::sleep_for(300ms);  // the round's attempts are taken (no event shows it outside)
  const auto before = traffic.tcp_bytes();
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return traffic.tcp_bytes() > before; }))
      << "the player's stream stalled under replayed Initials";
  traffic.stop();
  EXPECT_TRUE(traffic.tcp_intact());
  // Datagrams may be lost, but the player's must get through the attacks for the most part.
  EXPECT_GE(traffic.datagrams_echoed() * 2, traffic.datagrams_sent())
      << traffic.datagrams_echoed() << " of " << traffic.datagrams_sent() << " datagrams came back";

  drop_tunnel();
  ::tavrin::testing::InitialReplayer more_replays(std::move(more), address("127.0.0.3"), gateway_udp_, 7200ms);
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return more_replays.rounds() >= 1; }));
  std::this_thread::sleep_for(300ms);
  auto second = open_tunnel();
  EXPECT_TRUE(second) << (second ? "" : second.error()) << "\n" << gateway_output();
  if (second) {
    EXPECT_EQ(echoed("second player"), "second player");
  }
  drop_tunnel();
}

// Six peers on each of two networks finish their handshake, open their first stream just
// before the gateway stops waiting for it and are refused at the ticket's deadline, then
// dial again at once: each network holds what it can, and keeps it. A player from a third
// network is admitted at its first attempt (before, the two networks held all twelve
// handler permits, and the player's dial ran out with "The gaming PC did not answer").
TEST_F(HostilePeers, APlayerGetsInWhileTwoOtherNetworksHoldTheirShares) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<::tavrin::testing::StallingPeer>> stalling;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 6; ++i) {
      stalling.push_back(std::make_unique<::tavrin::testing::StallingPeer>(*endpoint_, address(source), 3500ms));
    }
  }
  const auto holding = [&](std::size_t from) {
    return std::count_if(stalling.begin() + static_cast<std::ptrdiff_t>(from),
                         stalling.begin() + static_cast<std::ptrdiff_t>(from + 6),
                         [](const auto& peer) { return peer->holding(); });
  };
  // Each network has taken its share (three permits, or more where the gateway allows it).
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return holding(0) >= 3 && holding(6) >= 3; }))
      << holding(0) << " and " << holding(6) << " connections held\n" << gateway_output();

  auto admitted = open_tunnel();
  ASSERT_TRUE(admitted) << admitted.error() << " (the two networks held " << holding(0) << " and " << holding(6)
                        << ")\n" << gateway_output();
  EXPECT_EQ(echoed("past the stalling peers"), "past the stalling peers");
  drop_tunnel();
  for (const auto& peer : stalling) EXPECT_FALSE(peer->failed());
}

// Twelve captured Initials, forged with the player's own address (127.0.0.1 here) and
// replayed every second, which never answers. A forged attempt takes a permit of the
// player's network, but every further one from it must come back with a Retry's token, which
// only an address that receives gets: the player follows its Retry and is admitted at its
// first attempt (before, the forgeries took the network's whole share and the player's
// attempt was declined, and its repeats ignored, for its whole dial).
TEST_F(HostilePeers, APlayerGetsInDespiteInitialsForgedWithItsAddress) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  auto initials = ::tavrin::testing::capture_initials(*endpoint_, 12);
  ASSERT_EQ(initials.size(), 12u);
  ::tavrin::testing::InitialReplayer forged(std::move(initials), asio::ip::address_v4::loopback(), gateway_udp_,
                                            1000ms);
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return forged.rounds() >= 2; }));

  auto admitted = open_tunnel();
  ASSERT_TRUE(admitted) << admitted.error() << "\n" << gateway_output();
  EXPECT_EQ(echoed("past the forged Initials"), "past the forged Initials");
  drop_tunnel();
}

// Twelve peers on four networks finish their handshake, send one byte of their ticket frame
// and then open, fill with one byte, finish and stop stream after stream until the gateway
// refuses them. The gateway holds little meanwhile and gives it back; the admitted player's
// stream goes on intact. (Before, every such stream stayed listed with a 16 KiB buffer until
// the refusal: some thousand streams a second, from 70 to over 200 MB in all.)
TEST_F(HostilePeers, StreamChurnBeforeAdmissionHoldsLittle) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  ASSERT_NO_FATAL_FAILURE(start());
  const pid_t gateway = gateway_->pid();
  ASSERT_NO_FATAL_FAILURE(admit_streaming_player());
  PlayerTraffic& traffic = *traffic_;
  const long serving_kib = resident_kib(gateway);
  ASSERT_GT(serving_kib, 0);

  long peak_kib = serving_kib;
  std::uint64_t streams = 0;
  {
    std::vector<std::unique_ptr<::tavrin::testing::ChurningPeer>> peers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
      for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<::tavrin::testing::ChurningPeer>(*endpoint_, address(source), 1));
      }
    }
    const bool all_refused = ::tavrin::testing::eventually([&] {
      peak_kib = std::max(peak_kib, resident_kib(gateway));
      return std::all_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->refused() || peer->failed(); });
    });
    ASSERT_TRUE(all_refused);
    for (const auto& peer : peers) {
      EXPECT_FALSE(peer->failed()) << "a churning peer did not get through its handshake";
      streams += peer->streams_opened();
    }
  }
  if (kResidentSizeMeaningful) {
    EXPECT_LE(peak_kib, serving_kib + kFloodGrowthKib)
        << "serving " << serving_kib << " KiB, at most " << peak_kib << " KiB while " << streams
        << " streams were churned";
    long now_kib = 0;
    EXPECT_TRUE(::tavrin::testing::eventually([&] {
      now_kib = resident_kib(gateway);
      return now_kib <= serving_kib + kAfterwardsGrowthKib;
    })) << "serving " << serving_kib << " KiB, still " << now_kib << " KiB after the churn was refused";
  }
  const auto before = traffic.tcp_bytes();
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return traffic.tcp_bytes() > before; }))
      << "the player's stream stalled after the churn";
  traffic.stop();
  EXPECT_TRUE(traffic.tcp_intact());
  drop_tunnel();
}

}  // namespace
}  // namespace tavrin::gateway
