// Prints, side by side, what loopback TCP and UDP do straight to the local services (the raw
// floor) and what the same traffic does through the peer tunnel: one TCP connection's
// throughput (player listener -> stream -> host forwarder -> local sink), 1024-byte datagrams
// per second and their loss (player socket -> relay -> host socket), the round-trip time of a
// small datagram through the tunnel and back, and the CPU time each end spends per carried
// megabit while it relays a steady 150 Mbps of 1024-byte datagrams (player -> host); then the
// video's way (streaming host -> host end -> tunnel -> player end -> client socket) in even and
// frame-burst profiles: each frame's added latency, what was lost, and each end's CPU time,
// once the tunnel carries the profile's rate (what the first second after an idle spell loses
// while the controller ramps up is shown apart); last, a key frame of 200 datagrams handed over
// at once right after the tunnel opens and after a quiet spell, on loopback and over a relay
// of 10 and 20 ms each way, and when it arrived whole (--key-frames: only that).
//
// The two ends run as child processes of this program (--host-end, --player-end), so that
// each end's CPU time is its own; the parent drives the traffic and runs the local services.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_ends.h"
#include "tunnel_link.h"
#include "video_frames.h"

using namespace std::chrono_literals;
using namespace tavrin::bench;

namespace {

constexpr std::size_t kTcpBytes = 256u << 20;
constexpr std::size_t kDatagram = 1024;
constexpr std::size_t kFloodCount = 200'000;
constexpr std::size_t kRoundTrips = 2000;
constexpr double kSteadyMbps = 150;
constexpr auto kSteadyTime = 4s;

// A UDP service: counts datagrams, and echoes them when asked to.
struct UdpService {
  int fd;
  bool echo;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  UdpService(std::uint16_t port, bool echo) : fd(bound_socket(SOCK_DGRAM, port)), echo(echo) {
    timeval limit{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!stop) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const auto n = ::recvfrom(this->fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) continue;
        ++received;
        if (this->echo) ::sendto(this->fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~UdpService() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// MB/s of one TCP connection to `port` that sends kTcpBytes into `sink`.
double tcp_throughput(std::uint16_t port, TcpSink& sink) { return tcp_transfer(port, sink, kTcpBytes, 60s); }

int udp_sender() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

struct Flood {
  double delivered_per_s = 0;
  double loss = 0;
};

// kFloodCount datagrams sent to `port` as fast as one thread can; what reaches `sink`.
Flood udp_flood(std::uint16_t port, UdpService& sink) {
  const int fd = udp_sender();
  auto to = loopback(port);
  std::vector<char> datagram(kDatagram, 'd');
  const std::size_t before = sink.received;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kFloodCount; ++i) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Delivered until the flow has dried up for 300 ms.
  std::size_t seen = sink.received;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < 300ms) {
    std::this_thread::sleep_for(5ms);
    if (sink.received != seen) {
      seen = sink.received;
      last_change = Clock::now();
    }
  }
  ::close(fd);
  const double delivered = static_cast<double>(seen - before);
  return {delivered / seconds(last_change - start), 1.0 - delivered / static_cast<double>(kFloodCount)};
}

struct RoundTrips {
  double median_us = 0;
  double p99_us = 0;
  std::size_t lost = 0;
};

RoundTrips udp_round_trips(std::uint16_t port) {
  const int fd = udp_sender();
  timeval limit{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto to = loopback(port);
  char small[32] = "ping";
  char back[64];
  std::vector<double> samples;
  RoundTrips out;
  for (std::size_t i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    ::sendto(fd, small, sizeof small, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::recv(fd, back, sizeof back, 0) <= 0) {
      ++out.lost;
      continue;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    out.median_us = samples[samples.size() / 2];
    out.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  return out;
}

// A steady kSteadyMbps of 1024-byte datagrams to `port` for kSteadyTime; how many arrived.
std::size_t udp_steady(std::uint16_t port, UdpService& sink) {
  const int fd = udp_sender();
  auto to = loopback(port);
  std::vector<char> datagram(kDatagram, 's');
  const double per_second = kSteadyMbps * 1e6 / 8 / kDatagram;
  const std::size_t before = sink.received;
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (Clock::now() - start < kSteadyTime) {
    const auto due = static_cast<std::size_t>(seconds(Clock::now() - start) * per_second);
    for (; sent < due; ++sent) ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(200us);
  }
  std::this_thread::sleep_for(300ms);
  ::close(fd);
  return sink.received - before;
}


// The video's way, host -> player: each profile sent straight to the client socket (raw) and
// through the tunnel, with each end's CPU time while it runs.
void video_figures(const Ends& ends, std::uint16_t host_port, std::uint16_t seat_port) {
  const int streaming_host = bound_socket(SOCK_DGRAM, tunnel::udp_port(host_port, 2));
  const int client = bound_socket(SOCK_DGRAM, 0);
  sockaddr_in relay{};
  if (streaming_host < 0 || client < 0 || !learn_relay_address(client, tunnel::udp_port(seat_port, 2), streaming_host, relay)) {
    std::printf("\nthe video's way (host -> player): the tunnel did not carry the client's first datagram\n");
    return;
  }
  const sockaddr_in direct = loopback(local_port(client));
  const std::vector<VideoProfile> profiles = {
      {"even 150 Mbps", 150, 60, false},
      {"150 Mbps, 60 fps bursts", 150, 60, true},
      {"150 Mbps, 120 fps bursts", 150, 120, true},
      {"500 Mbps, 60 fps bursts", 500, 60, true},
  };
  std::uint32_t run = 0;
  // A short warm-up: the connection's controller learns the path before anything is counted.
  (void)run_video({"warm-up", 150, 60, true, {1024}, 1s}, streaming_host, relay, client, ++run);

  std::printf("\nthe video's way (host -> player), 1024-byte datagrams, %.0f s per profile\n",
              seconds(profiles.front().length));
  for (const auto& profile : profiles) {
    const VideoResult raw = run_video(profile, streaming_host, direct, client, ++run);
    // The tunnel was idle while the raw run went: its first second ramps the controller up to
    // the profile's rate (as at a stream's start), and is counted apart.
    VideoProfile ramp = profile;
    ramp.length = 1s;
    const VideoResult ramp_up = run_video(ramp, streaming_host, relay, client, ++run);
    const double host_before = cpu_seconds(ends.host.pid);
    const double player_before = cpu_seconds(ends.player.pid);
    const VideoResult tunnel = run_video(profile, streaming_host, relay, client, ++run);
    const double host_cpu = cpu_seconds(ends.host.pid) - host_before;
    const double player_cpu = cpu_seconds(ends.player.pid) - player_before;
    const double megabits = static_cast<double>(tunnel.bytes_received) * 8 / 1e6;
    std::printf("%s: %.1f Mbps carried\n", profile.name.c_str(), megabits / tunnel.sending_seconds);
    std::printf("  %-42s %14.1f %14.1f\n", "frame latency, median us", raw.median_us, tunnel.median_us);
    std::printf("  %-42s %14.1f %14.1f\n", "frame latency, p99 us", raw.p99_us, tunnel.p99_us);
    std::printf("  %-42s %14s %14.1f\n", "added frame latency, median us", "", tunnel.median_us - raw.median_us);
    std::printf("  %-42s %14s %14.1f\n", "added frame latency, p99 us", "", tunnel.p99_us - raw.p99_us);
    std::printf("  %-42s %14zu %14zu\n", "datagrams lost (of sent)", raw.lost(), tunnel.lost());
    std::printf("  %-42s %14s %14zu\n", "  sent", "", tunnel.sent);
    std::printf("  %-42s %14s %14zu\n", "  lost in the first second after idle", "", ramp_up.lost());
    std::printf("  %-42s %14s %14zu\n", "    sent", "", ramp_up.sent);
    std::printf("  %-42s %14s %7.3f %6.3f\n", "CPU ms per carried megabit (host, player)", "",
                host_cpu * 1e3 / megabits, player_cpu * 1e3 / megabits);
    std::printf("  %-42s %14s %6.1f%% %5.1f%%   (load average %.1f)\n", "share of one core (host, player)", "",
                host_cpu / tunnel.sending_seconds * 100, player_cpu / tunnel.sending_seconds * 100, load_average());
  }
  ::close(streaming_host);
  ::close(client);
}

// A key frame (200 datagrams of 1150 bytes, 230 KB) handed to the host end at once, as a
// stream starts: right after the tunnel was admitted, at once again, and after a second
// without traffic; on loopback and through a relay that delays every packet by 10 and 20 ms
// each way. Beside it the same frame straight to the client socket, and the path's one-way
// delay (what the link alone adds).
void key_frame_figures(const std::string& self) {
  struct Path {
    const char* name;
    std::optional<LinkShape> shape;
  };
  const Path paths[] = {{"loopback", std::nullopt}, {"10 ms each way", LinkShape{0, 10ms, 1}},
                        {"20 ms each way", LinkShape{0, 20ms, 1}}};
  std::printf("\na key frame of 200 x 1150-byte datagrams handed over at once (host -> player)\n");
  std::printf("  %-44s %10s %16s %14s\n", "", "arrived", "whole after, ms", "link alone, ms");
  for (const auto& path : paths) {
    LinkedEnds linked(self, path.shape);
    const int streaming_host = bound_socket(SOCK_DGRAM, tunnel::udp_port(linked.host_port, 2));
    const int client = bound_socket(SOCK_DGRAM, 0);
    sockaddr_in relay{};
    if (!linked.ok || streaming_host < 0 || client < 0 ||
        !learn_relay_address(client, tunnel::udp_port(linked.seat_port, 2), streaming_host, relay)) {
      std::printf("  %s: the tunnel did not open\n", path.name);
      continue;
    }
    const double one_way = path.shape ? static_cast<double>(path.shape->delay.count()) : 0;
    const auto print = [&](const char* when, const KeyFrame& frame) {
      char label[96];
      std::snprintf(label, sizeof label, "%s, %s", path.name, when);
      char whole[32] = "-";
      if (frame.whole()) std::snprintf(whole, sizeof whole, "%.1f", frame.last_ms);
      std::printf("  %-44s %6zu/%zu %16s %14.0f\n", label, frame.arrived, frame.sent, whole, one_way);
    };
    std::uint32_t run = 0;
    print("right after the handshake", run_key_frame(streaming_host, relay, client, ++run));
    print("the next one at once", run_key_frame(streaming_host, relay, client, ++run));
    std::this_thread::sleep_for(1s);
    print("after 1 s without traffic", run_key_frame(streaming_host, relay, client, ++run));
    if (!path.shape) {
      print("raw (straight to the client)", run_key_frame(streaming_host, loopback(local_port(client)), client, ++run));
    }
    ::close(streaming_host);
    ::close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto end = run_end_if_asked(argc, argv)) return *end;
  // --key-frames: only the key frame's figures.
  if (argc > 1 && std::string(argv[1]) == "--key-frames") {
    key_frame_figures(argv[0]);
    return 0;
  }

  const std::uint16_t host_port = free_base();
  const std::uint16_t seat_port = free_base(host_port);
  TcpSink tcp_sink(host_port);
  UdpService udp_sink(tunnel::udp_port(host_port, 0), false);
  UdpService udp_echo(tunnel::udp_port(host_port, 1), true);

  const std::string self = argv[0];
  std::string gateway_id;
  Ends ends = start_host_end(self, host_port, gateway_id);
  if (!ends.ok || !start_player_end(ends, self, seat_port, host_port, gateway_id, ends.gateway_udp)) return 1;
  Child& host = ends.host;
  Child& player = ends.player;

  std::printf("%-44s %14s %14s\n", "", "raw loopback", "tunnel");
  const double raw_tcp = tcp_throughput(host_port, tcp_sink);
  const double tunnel_tcp = tcp_throughput(seat_port, tcp_sink);
  std::printf("%-44s %14.1f %14.1f\n", "one TCP connection, MB/s", raw_tcp, tunnel_tcp);

  const Flood raw_flood = udp_flood(tunnel::udp_port(host_port, 0), udp_sink);
  const Flood tunnel_flood = udp_flood(tunnel::udp_port(seat_port, 0), udp_sink);
  std::printf("%-44s %14.0f %14.0f\n", "1024-byte datagrams delivered per second", raw_flood.delivered_per_s,
              tunnel_flood.delivered_per_s);
  std::printf("%-44s %13.1f%% %13.1f%%\n", "  lost at full speed", raw_flood.loss * 100, tunnel_flood.loss * 100);

  const RoundTrips raw_rtt = udp_round_trips(tunnel::udp_port(host_port, 1));
  const RoundTrips tunnel_rtt = udp_round_trips(tunnel::udp_port(seat_port, 1));
  std::printf("%-44s %14.0f %14.0f\n", "32-byte datagram round trip, median us", raw_rtt.median_us, tunnel_rtt.median_us);
  std::printf("%-44s %14.0f %14.0f\n", "32-byte datagram round trip, p99 us", raw_rtt.p99_us, tunnel_rtt.p99_us);
  std::printf("%-44s %14zu %14zu\n", "  round trips lost", raw_rtt.lost, tunnel_rtt.lost);

  const double host_idle = cpu_seconds(host.pid);
  const double player_idle = cpu_seconds(player.pid);
  std::this_thread::sleep_for(1s);
  std::printf("%-44s %13.1f%% %13.1f%%   (load average %.1f)\n", "idle tunnel, share of one core (player, host)",
              (cpu_seconds(player.pid) - player_idle) * 100, (cpu_seconds(host.pid) - host_idle) * 100, load_average());

  const double host_before = cpu_seconds(host.pid);
  const double player_before = cpu_seconds(player.pid);
  const double host_switches = context_switches(host.pid);
  const double player_switches = context_switches(player.pid);
  const std::size_t carried = udp_steady(tunnel::udp_port(seat_port, 0), udp_sink);
  const double host_cpu = cpu_seconds(host.pid) - host_before;
  const double player_cpu = cpu_seconds(player.pid) - player_before;
  const double host_switched = context_switches(host.pid) - host_switches;
  const double player_switched = context_switches(player.pid) - player_switches;
  const double megabits = static_cast<double>(carried) * kDatagram * 8 / 1e6;
  const double run = seconds(kSteadyTime);
  std::printf("\nsteady %.0f Mbps of 1024-byte datagrams for %.0f s: %.1f Mbps carried\n", kSteadyMbps, run,
              megabits / run);
  std::printf("%-44s %14.3f %14.3f\n", "CPU ms per carried megabit (player, host)", player_cpu * 1e3 / megabits,
              host_cpu * 1e3 / megabits);
  std::printf("%-44s %13.1f%% %13.1f%%   (load average %.1f)\n", "share of one core (player, host)",
              player_cpu / run * 100, host_cpu / run * 100, load_average());
  std::printf("%-44s %14.1f %14.1f\n", "thread switches per carried datagram", player_switched / static_cast<double>(carried),
              host_switched / static_cast<double>(carried));


  video_figures(ends, host_port, seat_port);
  stop_child(host);
  stop_child(player);

  key_frame_figures(self);
  return 0;
}
