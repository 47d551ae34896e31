// The tunnel over a poor link on loopback: a userspace relay between the two ends drops a share
// of the packets each way and delays the rest. Video-like traffic flows host -> player and, in
// the two-way cases, as much flows player -> host at the same time (input, audio, a second
// stream), for a minute. Prints, per direction and per message size (and so per number of
// fragments a message is cut into), how many messages arrived, beside what the link alone lets
// through (every fragment must pass: (1 - loss) ^ fragments); the same for every 10 s of the
// run, so a collapse shows; and a TCP transfer over the same connection before and after the
// flood.
//
// bench_tunnel_lossy_link [--seconds N] [--busy] [--case 1|5|150]
//   --seconds  length of the two-way runs (60 s by default)
//   --busy     other work on every core while the cases run (a spinning thread per core)
//   --case     only the case of 1% loss both ways, 5% loss both ways, or 1% loss at 150 Mbps
//
// The two ends run as child processes of this program, as in bench_tunnel_throughput; the
// relay, the streaming host and the client run in this one.
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tunnel_link.h"
#include "video_frames.h"

using namespace std::chrono_literals;
using namespace tavrin::bench;

namespace {

constexpr std::size_t kTcpBytes = 5u << 20;
constexpr auto kTcpLimit = 60s;

struct LinkCase {
  std::string key;  // as --case names it
  std::string name;
  LinkShape shape;
  VideoProfile host_to_player;
  std::optional<VideoProfile> player_to_host;  // both ways at once when given
  bool tcp = false;                            // a TCP transfer before and after the flood
};

// How many fragments a message of `size` bytes becomes at the relay's full fragment size.
std::size_t fragments_of(std::size_t size) { return tunnel::fragment_count(size, tunnel::kMaxFragmentPayload); }

double link_alone(const LinkShape& shape, std::size_t size) {
  return 100.0 * std::pow(1 - shape.loss, static_cast<double>(fragments_of(size)));
}

void print_direction(const char* way, const LinkCase& link, const VideoProfile& profile, const VideoResult& result) {
  std::printf("  %s: %s\n", way, profile.name.c_str());
  std::printf("    %-34s %10s %12s %12s\n", "message size (fragments)", "sent", "delivered", "link alone");
  for (const auto& [size, tally] : result.by_size) {
    char label[64];
    std::snprintf(label, sizeof label, "%zu bytes (%zu)", size, fragments_of(size));
    std::printf("    %-34s %10zu %11.1f%% %11.1f%%\n", label, tally.sent, tally.share(), link_alone(link.shape, size));
  }
  if (result.by_window.size() > 1) {
    std::printf("    %-34s", "delivered per 10 s, by fragments");
    for (const auto& [size, tally] : result.by_size) std::printf(" %8zu", fragments_of(size));
    std::printf("\n");
    for (std::size_t w = 0; w < result.by_window.size(); ++w) {
      char label[64];
      const double from = static_cast<double>(w) * seconds(profile.window);
      std::snprintf(label, sizeof label, "%.0f-%.0f s", from, from + seconds(profile.window));
      std::printf("      %-32s", label);
      for (const auto& [size, tally] : result.by_size) {
        auto in_window = result.by_window[w].find(size);
        if (in_window == result.by_window[w].end() || in_window->second.sent == 0) {
          std::printf(" %8s", "-");
        } else {
          std::printf(" %7.1f%%", in_window->second.share());
        }
      }
      std::printf("\n");
    }
    std::printf("      %-32s", "link alone");
    for (const auto& [size, tally] : result.by_size) std::printf(" %7.1f%%", link_alone(link.shape, size));
    std::printf("\n");
  }
  std::printf("    %-34s %10.1f\n", "carried, Mbps", static_cast<double>(result.bytes_received) * 8 / 1e6 / result.sending_seconds);
  std::printf("    %-34s %10.1f %12.1f\n", "frame latency of whole frames, ms", result.median_us / 1e3, result.p99_us / 1e3);
  std::printf("    %-34s %10zu of %zu\n", "frames complete", result.complete_frames, result.frames);
}

int run_case(const std::string& self, const LinkCase& link, bool busy) {
  std::printf("\n%s%s\n", link.name.c_str(), busy ? ", machine busy" : "");
  // What a stream gets over this link: a transfer on a connection of its own, before any
  // flood (a bulk transfer leaves its mark on the controller, which the flood should not
  // start with).
  std::optional<double> tcp_fresh;
  if (link.tcp) {
    LinkedEnds fresh(self, link.shape);
    if (!fresh.ok) return 1;
    tcp_fresh = tcp_transfer(tunnel::tcp_port(fresh.seat_port, 0), fresh.tcp_sink, kTcpBytes, kTcpLimit);
  }

  LinkedEnds linked(self, link.shape);
  if (!linked.ok) return 1;
  const std::uint16_t host_port = linked.host_port, seat_port = linked.seat_port;
  Ends& ends = linked.ends;
  UdpRelay* const relay = &linked.relay();

  // Host -> player on channel 2 (the video's port), player -> host on channel 0.
  const int streaming_host = bound_socket(SOCK_DGRAM, tunnel::udp_port(host_port, 2));
  const int client = bound_socket(SOCK_DGRAM, 0);
  const int host_input = bound_socket(SOCK_DGRAM, tunnel::udp_port(host_port, 0));
  const int client_input = bound_socket(SOCK_DGRAM, 0);
  sockaddr_in relay_socket{};
  if (!learn_relay_address(client, tunnel::udp_port(seat_port, 2), streaming_host, relay_socket)) {
    std::printf("%s: the tunnel did not carry the client's first datagram\n", link.name.c_str());
    return 1;
  }
  const sockaddr_in seat_input = loopback(tunnel::udp_port(seat_port, 0));

  // A warm-up at the profiles' rates, not counted.
  std::uint32_t run = 0;
  {
    VideoProfile warm_up = link.host_to_player;
    warm_up.length = 1s;
    (void)run_video(warm_up, streaming_host, relay_socket, client, ++run);
  }

  const std::size_t seen_before = relay->seen(), dropped_before = relay->dropped();
  const double host_before = cpu_seconds(ends.host.pid), player_before = cpu_seconds(ends.player.pid);
  const std::uint32_t down_run = ++run, up_run = ++run;
  VideoResult down, up;
  std::thread upward;
  if (link.player_to_host) {
    upward = std::thread([&] {
      favour_this_thread();
      up = run_video(*link.player_to_host, client_input, seat_input, host_input, up_run);
    });
  }
  favour_this_thread();
  down = run_video(link.host_to_player, streaming_host, relay_socket, client, down_run);
  if (upward.joinable()) upward.join();
  const double host_cpu = cpu_seconds(ends.host.pid) - host_before;
  const double player_cpu = cpu_seconds(ends.player.pid) - player_before;
  const double load = load_average();
  const double relay_loss = static_cast<double>(relay->dropped() - dropped_before) /
                            static_cast<double>(std::max<std::size_t>(1, relay->seen() - seen_before));

  std::printf("  %.0f s%s; the relay dropped %.2f%% of all packets (both ways)\n", seconds(link.host_to_player.length),
              link.player_to_host ? ", both directions at once" : "", relay_loss * 100);
  print_direction("host -> player", link, link.host_to_player, down);
  if (link.player_to_host) print_direction("player -> host", link, *link.player_to_host, up);
  std::printf("  %-36s %9.1f%% %11.1f%%   (load average %.1f)\n", "share of one core (host, player)",
              host_cpu / down.sending_seconds * 100, player_cpu / down.sending_seconds * 100, load);
  if (link.tcp) {
    const double after = tcp_transfer(tunnel::tcp_port(seat_port, 0), linked.tcp_sink, kTcpBytes, kTcpLimit);
    std::printf("  %-36s %8.2f MB/s after the flood, on its connection; %.2f MB/s on a fresh one\n",
                "5 MiB TCP upload (player -> host)", after, *tcp_fresh);
  }
  for (int fd : {streaming_host, client, host_input, client_input}) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto end = run_end_if_asked(argc, argv)) return *end;
  const std::string self = argv[0];
  auto length = std::chrono::seconds(60);
  bool busy = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--busy") {
      busy = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      length = std::chrono::seconds(std::stoi(argv[++i]));
    } else if (arg == "--case" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--busy] [--case 1|5|150]\n", argv[0]);
      return 2;
    }
  }

  // 20 Mbps each way in 60 fps frame bursts of 1 KB datagrams.
  VideoProfile even{"20 Mbps in 60 fps frame bursts", 20, 60, true};
  even.length = length;
  LinkCase one_percent{"1", "1% loss, 20 ms each way", {0.01, 20ms, 7}, even, even, true};
  // 400 x 1 KB, 50 x 4 KB and 10 x 15 KB messages a second each way (1, 4 and 14 fragments).
  VideoProfile mixed{"400 x 1 KB, 50 x 4 KB, 10 x 15 KB a second, in 60 fps frame bursts", 0, 60, true};
  mixed.mix = {{1024, 400}, {4000, 50}, {15000, 10}};
  mixed.length = length;
  LinkCase five_percent{"5", "5% loss, 25 ms each way", {0.05, 25ms, 11}, mixed, mixed, true};
  // The video's way alone at a game stream's rate.
  VideoProfile fast{"150 Mbps in 60 fps frame bursts", 150, 60, true};
  fast.length = 10s;
  LinkCase fast_one_percent{"150", "1% loss, 20 ms each way, host -> player only", {0.01, 20ms, 7}, fast, std::nullopt, false};

  std::unique_ptr<BusyMachine> machine;
  if (busy) {
    machine = std::make_unique<BusyMachine>();
    std::printf("other work: %zu spinning threads (one per core)\n", machine->threads());
  }
  int failed = 0;
  for (const auto* link : {&one_percent, &five_percent, &fast_one_percent}) {
    if (!only.empty() && only != link->key) continue;
    failed += run_case(self, *link, busy);
  }
  return failed ? 1 : 0;
}
