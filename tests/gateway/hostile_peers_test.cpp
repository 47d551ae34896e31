// The real gateway under attack: while an admitted player streams TCP bytes and datagrams,
// peers without a ticket flood datagrams and stream data before admission, and captured
// client Initials are replayed from an address that never answers. The player's stream
// stays intact, the gateway's memory stays bounded and goes back, and a new player is
// admitted at its first attempt.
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

#include "account/session_commands.h"
#include "fixtures/background_program.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/eventually.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/hostile_peers.h"
#include "fixtures/port_base.h"
#include "fixtures/streaming_host.h"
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
// while three peers flood it before admission, at most 16 MiB more (before these bounds
// every flooding peer alone took tens of megabytes, and three took hundreds); once they have
// been refused, within 4 MiB of that figure again.
constexpr long kFloodGrowthKib = 16 * 1024;
constexpr long kAfterwardsGrowthKib = 4 * 1024;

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
  // A player of the signed-in app dials the gateway; the tunnel's address, or the failure.
  Result<asio::ip::tcp::endpoint> open_tunnel(std::uint16_t seat_port) {
    records::Seat seat;
    seat.port = seat_port;
    auto opened = runtime::spawn_task([app = *app_, seat]() { return tunnel::connect_tunnel(app, app.state(), seat); });
    auto address = opened.join_blocking();
    if (!address) return fail(address.error());
    if (!*address) return fail(address->error());
    return **address;
  }

  void drop_tunnel() {
    auto dropped = runtime::spawn_task([app = *app_]() -> asio::awaitable<void> {
      auto slot = co_await app.state().tunnel.lock();
      slot->reset();
    });
    (void)dropped.join_blocking();
  }

  std::optional<runtime::ApplicationHandle> app_;
};

TEST_F(HostilePeers, TheGatewayHoldsAndAPlayerGetsThrough) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  auto gateway_port = testing::GatewayPort::pick();
  const std::uint16_t port = gateway_port.port;
  ::tavrin::testing::StreamingHost streaming_host(port);
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port);
  BackgroundProgram gateway(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, environment());
  ASSERT_TRUE(host_.wait_for_registrations(1, kPatience)) << gateway.standard_error();
  const auto endpoint = host_.registered_endpoint();
  ASSERT_TRUE(endpoint);
  asio::ip::udp::endpoint gateway_udp;
  for (const auto& addr : endpoint->addrs) {
    if (const auto* ip = std::get_if<quic::IpAddr>(&addr)) gateway_udp = ip->endpoint;
  }

  // The legitimate player, admitted and streaming.
  accounts_.add_account("player", "access key");
  ::tavrin::testing::ConnectTickets tickets(accounts_, testing::kTestHostKey, port, *endpoint);
  const std::uint16_t seat_port = ::tavrin::testing::free_port_base({port});
  app_.emplace(runtime::ApplicationSettings{"app.tavrin.player", runtime::Timing{}, root() / "player",
                                                  accounts_.settings()},
               std::make_shared<runtime::Runtime>());
  auto login = runtime::spawn_task([app = *app_]() { return account::account_login(app, "player", "access key"); });
  auto signed_in = login.join_blocking();
  ASSERT_TRUE(signed_in && *signed_in) << "sign-in failed";
  auto first = open_tunnel(seat_port);
  ASSERT_TRUE(first) << first.error() << "\n" << gateway.standard_error();
  PlayerTraffic traffic(seat_port);
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return traffic.datagrams_echoed() > 0 && traffic.tcp_bytes() > 0; }))
      << "the player's traffic does not cross the tunnel";
  const long serving_kib = resident_kib(gateway.pid());
  ASSERT_GT(serving_kib, 0);

  // (a) Three peers without a ticket: one byte of the ticket frame, then datagrams of the
  // largest size the gateway takes and data on two more streams each, until the gateway
  // refuses them (its ticket deadline).
  long peak_kib = serving_kib;
  {
    std::vector<std::unique_ptr<::tavrin::testing::FloodingPeer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<::tavrin::testing::FloodingPeer>(*endpoint, 0, 2));
    const bool all_refused = ::tavrin::testing::eventually([&] {
      peak_kib = std::max(peak_kib, resident_kib(gateway.pid()));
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
      now_kib = resident_kib(gateway.pid());
      return now_kib <= serving_kib + kAfterwardsGrowthKib;
    })) << "serving " << serving_kib << " KiB, still " << now_kib << " KiB after the floods were refused";
  }
  EXPECT_TRUE(traffic.tcp_intact());

  // (b) Twelve captured Initials, replayed every 7.2 s (past the gateway's 7 s handshake
  // limit) from 127.0.0.2, which never answers. The player streams on; once it has left,
  // twelve more from 127.0.0.3 come in, and a new player dials at once: it is admitted at
  // its first attempt (before, the replays took every handler permit for 7 s).
  auto initials = ::tavrin::testing::capture_initials(*endpoint, 24);
  ASSERT_EQ(initials.size(), 24u);
  std::vector<std::vector<std::uint8_t>> more(initials.begin() + 12, initials.end());
  initials.resize(12);
  ::tavrin::testing::InitialReplayer replayer(std::move(initials), asio::ip::make_address("127.0.0.2"), gateway_udp,
                                              7200ms);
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
  ::tavrin::testing::InitialReplayer more_replays(std::move(more), asio::ip::make_address("127.0.0.3"), gateway_udp,
                                                  7200ms);
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return more_replays.rounds() >= 1; }));
  std::this_thread::sleep_for(300ms);
  auto second = open_tunnel(seat_port);
  EXPECT_TRUE(second) << (second ? "" : second.error()) << "\n" << gateway.standard_error();
  if (second) {
    asio::io_context io;
    asio::ip::tcp::socket tcp(io);
    tcp.connect({asio::ip::address_v4::loopback(), seat_port});
    asio::write(tcp, asio::buffer(std::string("second player")));
    std::string echoed(13, '\0');
    asio::read(tcp, asio::buffer(echoed));
    EXPECT_EQ(echoed, "second player");
  }
  drop_tunnel();
}

}  // namespace
}  // namespace tavrin::gateway
