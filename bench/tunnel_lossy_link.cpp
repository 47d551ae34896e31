// The video's way (host -> player) over a poor link on loopback: a userspace relay between the
// two ends drops a share of the packets each way and delays the rest. Prints, per message size
// (and so per number of fragments a message is cut into), how many messages arrived, beside
// what the link alone lets through (every fragment must pass: (1 - loss) ^ fragments).
//
// The two ends run as child processes of this program, as in bench_tunnel_throughput; the
// relay, the streaming host and the client run in this one.
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../tests/fixtures/udp_relay.h"
#include "tunnel_ends.h"
#include "video_frames.h"

using namespace std::chrono_literals;
using namespace tavrin::bench;
using tavrin::quic::testing::LinkShape;
using tavrin::quic::testing::UdpRelay;

namespace {

struct LinkCase {
  std::string name;
  LinkShape shape;
  VideoProfile profile;
};

// How many fragments a message of `size` bytes becomes at the relay's full fragment size.
std::size_t fragments_of(std::size_t size) {
  return tunnel::fragment_count(size, tunnel::kMaxFragmentPayload);
}

int run_case(const std::string& self, const LinkCase& link) {
  const std::uint16_t host_port = free_base();
  const std::uint16_t seat_port = free_base(host_port);
  std::string gateway_id;
  Ends ends = start_host_end(self, host_port, gateway_id);
  if (!ends.ok) return 1;

  asio::io_context context(1);
  auto work = asio::make_work_guard(context);
  std::thread relay_thread([&] { context.run(); });
  auto relay = UdpRelay::start(context.get_executor(),
                               {asio::ip::address_v4::loopback(), ends.gateway_udp}, link.shape);
  const auto stop_all = [&] {
    stop_child(ends.player);
    stop_child(ends.host);
    relay->stop();
    work.reset();
    context.stop();
    relay_thread.join();
  };
  if (!start_player_end(ends, self, seat_port, host_port, gateway_id, relay->address().port())) {
    stop_all();
    return 1;
  }

  const int streaming_host = bound_socket(SOCK_DGRAM, tunnel::udp_port(host_port, 2));
  const int client = bound_socket(SOCK_DGRAM, 0);
  sockaddr_in relay_socket{};
  if (!learn_relay_address(client, tunnel::udp_port(seat_port, 2), streaming_host, relay_socket)) {
    std::printf("%s: the tunnel did not carry the client's first datagram\n", link.name.c_str());
    stop_all();
    return 1;
  }
  // A warm-up at the profile's rate, not counted.
  VideoProfile warm_up = link.profile;
  warm_up.length = 1s;
  (void)run_video(warm_up, streaming_host, relay_socket, client, 1);

  const std::size_t seen_before = relay->seen(), dropped_before = relay->dropped();
  const double host_before = cpu_seconds(ends.host.pid), player_before = cpu_seconds(ends.player.pid);
  const VideoResult result = run_video(link.profile, streaming_host, relay_socket, client, 2);
  const double host_cpu = cpu_seconds(ends.host.pid) - host_before;
  const double player_cpu = cpu_seconds(ends.player.pid) - player_before;
  const double link_loss = static_cast<double>(relay->dropped() - dropped_before) /
                           static_cast<double>(std::max<std::size_t>(1, relay->seen() - seen_before));

  std::printf("\n%s: %s for %.0f s\n", link.name.c_str(), link.profile.name.c_str(), seconds(link.profile.length));
  std::printf("  %-36s %10s %12s %12s\n", "message size (fragments)", "sent", "delivered", "link alone");
  for (const auto& [size, tally] : result.by_size) {
    const std::size_t fragments = fragments_of(size);
    const double delivered = 100.0 * static_cast<double>(tally.received) / static_cast<double>(tally.sent);
    const double link_alone = 100.0 * std::pow(1 - link.shape.loss, static_cast<double>(fragments));
    char label[64];
    std::snprintf(label, sizeof label, "%zu bytes (%zu)", size, fragments);
    std::printf("  %-36s %10zu %11.1f%% %11.1f%%\n", label, tally.sent, delivered, link_alone);
  }
  std::printf("  %-36s %10.1f\n", "carried, Mbps",
              static_cast<double>(result.bytes_received) * 8 / 1e6 / result.sending_seconds);
  std::printf("  %-36s %9.2f%%\n", "packets the relay dropped", link_loss * 100);
  std::printf("  %-36s %10.1f %12.1f\n", "frame latency of whole frames, ms", result.median_us / 1e3,
              result.p99_us / 1e3);
  std::printf("  %-36s %10zu of %zu\n", "frames complete", result.complete_frames, result.frames);
  std::printf("  %-36s %9.1f%% %11.1f%%\n", "share of one core (host, player)",
              host_cpu / result.sending_seconds * 100, player_cpu / result.sending_seconds * 100);
  ::close(streaming_host);
  ::close(client);
  stop_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto end = run_end_if_asked(argc, argv)) return *end;
  const std::string self = argv[0];

  LinkCase bursts{"1% loss, 20 ms each way", {0.01, 20ms, 7}, {"150 Mbps in 60 fps frame bursts", 150, 60, true}};
  bursts.profile.length = 5s;
  LinkCase poor{"5% loss, 25 ms each way", {0.05, 25ms, 11},
                {"20 Mbps in 60 fps frame bursts", 20, 60, true, {1024, 4000, 15000}}};
  poor.profile.length = 10s;
  int failed = 0;
  for (const auto* link : {&bursts, &poor}) failed += run_case(self, *link);
  return failed ? 1 : 0;
}
