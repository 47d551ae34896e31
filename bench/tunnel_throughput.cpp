// Prints, side by side, what loopback TCP and UDP do straight to the local services (the raw
// floor) and what the same traffic does through the peer tunnel: one TCP connection's
// throughput (player listener -> stream -> host forwarder -> local sink), 1024-byte datagrams
// per second and their loss (player socket -> relay -> host socket), the round-trip time of a
// small datagram through the tunnel and back, and the CPU time each end spends per carried
// megabit while it relays a steady 150 Mbps of 1024-byte datagrams.
//
// The two ends run as child processes of this program (--host-end, --player-end), so that
// each end's CPU time is its own; the parent drives the traffic and runs the local services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quic/endpoint.h"
#include "runtime/shared_runtime.h"
#include "runtime/spawn.h"
#include "runtime/task_set.h"
#include "tunnel/datagram_relay.h"
#include "tunnel/host_end.h"
#include "tunnel/player_end.h"
#include "tunnel/stream_protocol.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tunnel = tavrin::tunnel;
namespace runtime = tavrin::runtime;
namespace quic = tavrin::quic;

namespace {

const std::string kKey = "bench host key";
constexpr std::size_t kTcpBytes = 256u << 20;
constexpr std::size_t kDatagram = 1024;
constexpr std::size_t kFloodCount = 200'000;
constexpr std::size_t kRoundTrips = 2000;
constexpr double kSteadyMbps = 150;
constexpr auto kSteadyTime = 4s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  auto at = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base P whose ports P - 5 .. P + 21 are all free for TCP and UDP.
std::uint16_t free_base(int avoid = 0) {
  std::mt19937 random(std::random_device{}());
  for (;;) {
    const int base = std::uniform_int_distribution<int>(10'000, 32'000)(random);
    if (avoid && std::abs(base - avoid) < 40) continue;
    bool free = true;
    for (int port = base - 5; port <= base + 21 && free; ++port) {
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = bound_socket(type, static_cast<std::uint16_t>(port));
        free = free && fd >= 0;
        if (fd >= 0) ::close(fd);
      }
    }
    if (free) return static_cast<std::uint16_t>(base);
  }
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// ---- The two ends, each in a process of its own ----

int run_host_end(std::uint16_t port) {
  quic::EndpointConfig config;
  config.alpns = {tunnel::build_stream_alpn()};
  config.bind_address = asio::ip::address_v4::loopback();
  auto endpoint = quic::Endpoint::bind(runtime::shared_executor(), config);
  if (!endpoint) return 1;
  auto key = std::make_shared<const std::string>(kKey);
  auto time_base = std::make_shared<tunnel::TimeBase>();
  time_base->set({Clock::now(), unix_now()});
  auto used = std::make_shared<tunnel::UsedTicketQueue>();
  runtime::Semaphore player_slot(1), permits(12);
  runtime::spawn_task([endpoint = *endpoint, key, time_base, used, player_slot, permits, port]() mutable
                      -> asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await endpoint.accept();
      if (!incoming) co_return;
      auto permit = permits.try_acquire();
      if (!permit) continue;
      runtime::spawn_task([incoming = std::move(*incoming), permit = std::move(*permit), key, player_slot, used,
                           time_base, port]() mutable {
        return tunnel::handle_host_connection(std::move(incoming), std::move(permit), key, player_slot, used,
                                              time_base, port, runtime::Timing{});
      });
    }
  });
  std::printf("ready %d %s %u\n", static_cast<int>(::getpid()), quic::endpoint_id_text(endpoint->id()).c_str(),
              endpoint->local_endpoint().port());
  std::fflush(stdout);
  ::pause();
  return 0;
}

int run_player_end(std::uint16_t seat_port, std::uint16_t gateway_port, const std::string& gateway_id,
                   std::uint16_t gateway_udp) {
  auto endpoint = quic::Endpoint::bind(runtime::shared_executor());
  if (!endpoint) return 1;
  tavrin::records::ConnectionDetails details;
  details.endpoint.id = *quic::parse_endpoint_id(gateway_id);
  details.endpoint.addrs.insert(quic::IpAddr{{asio::ip::address_v4::loopback(), gateway_udp}});
  const std::string payload = "tavrin-1|" + std::to_string(gateway_port) + "|" + std::to_string(unix_now() + 60) +
                              "|" + quic::endpoint_id_text(endpoint->id()) + "|bench-ticket-0000-0000-0000000000000";
  unsigned char code[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), code, &length);
  details.ticket = payload + "|" + hex(code, length);

  auto connecting = runtime::spawn_task([endpoint = *endpoint, details]() {
    return tunnel::connect_peer(endpoint, details, runtime::Timing{});
  });
  auto connection = connecting.join_blocking();
  if (!connection || !*connection) {
    std::fprintf(stderr, "player end: %s\n", connection ? connection->error().c_str() : connection.error().c_str());
    return 1;
  }
  // The loopback side of an open tunnel, as the player end sets it up after admission.
  runtime::TaskSet tasks;
  for (std::uint8_t slot = 0; slot < 3; ++slot) {
    asio::ip::tcp::acceptor listener(runtime::shared_executor(),
                                     {asio::ip::address_v4::loopback(), tunnel::tcp_port(seat_port, slot)});
    tasks.spawn([listener = std::move(listener), connection = **connection, slot]() mutable {
      return tunnel::accept_local_connections(std::move(listener), connection, slot);
    });
  }
  tunnel::RelaySockets sockets;
  for (std::size_t channel = 0; channel < 3; ++channel) {
    sockets[channel] = std::make_shared<asio::ip::udp::socket>(
        runtime::shared_executor(),
        asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), tunnel::udp_port(seat_port, channel)});
  }
  tunnel::start_forwarders(tasks, **connection, sockets, tunnel::RelayRole::Player, runtime::Timing{});
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  ::pause();
  return 0;
}

// ---- The parent: children, local services, traffic ----

struct Child {
  FILE* out = nullptr;
  pid_t pid = 0;
  std::string line;
};

Child start_child(const std::string& self, const std::string& args) {
  Child child;
  child.out = ::popen(("exec " + self + " " + args).c_str(), "r");
  char buffer[512] = {};
  if (child.out && std::fgets(buffer, sizeof buffer, child.out)) child.line = buffer;
  return child;
}

// The child's CPU time so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of all the child's threads so far (voluntary and not), from /proc.
double context_switches(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A TCP sink: counts what arrives on every connection.
struct TcpSink {
  int listener;
  std::atomic<std::size_t> received{0};
  std::thread thread;
  explicit TcpSink(std::uint16_t port) : listener(bound_socket(SOCK_STREAM, port)) {
    ::listen(listener, 16);
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] {
          std::vector<char> buffer(1 << 16);
          for (;;) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~TcpSink() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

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
double tcp_throughput(std::uint16_t port, TcpSink& sink) {
  const std::size_t before = sink.received;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto to = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 0;
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < kTcpBytes;) {
    const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const auto limit = Clock::now() + 60s;
  while (sink.received - before < kTcpBytes && Clock::now() < limit) std::this_thread::sleep_for(200us);
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return static_cast<double>(sink.received - before) / 1e6 / elapsed;
}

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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // An end goes with the run that started it, however that run ends.
  if (argc >= 2 && std::string(argv[1]).rfind("--", 0) == 0) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc >= 3 && std::string(argv[1]) == "--host-end") {
    return run_host_end(static_cast<std::uint16_t>(std::stoi(argv[2])));
  }
  if (argc >= 6 && std::string(argv[1]) == "--player-end") {
    return run_player_end(static_cast<std::uint16_t>(std::stoi(argv[2])), static_cast<std::uint16_t>(std::stoi(argv[3])),
                          argv[4], static_cast<std::uint16_t>(std::stoi(argv[5])));
  }

  const std::uint16_t host_port = free_base();
  const std::uint16_t seat_port = free_base(host_port);
  TcpSink tcp_sink(host_port);
  UdpService udp_sink(tunnel::udp_port(host_port, 0), false);
  UdpService udp_echo(tunnel::udp_port(host_port, 1), true);

  const std::string self = argv[0];
  Child host = start_child(self, "--host-end " + std::to_string(host_port));
  std::istringstream ready(host.line);
  std::string word, gateway_id;
  unsigned gateway_udp = 0;
  int host_pid = 0;
  ready >> word >> host_pid >> gateway_id >> gateway_udp;
  host.pid = host_pid;
  if (word != "ready") {
    std::fprintf(stderr, "the host end did not start\n");
    return 1;
  }
  Child player = start_child(self, "--player-end " + std::to_string(seat_port) + " " + std::to_string(host_port) +
                                       " " + gateway_id + " " + std::to_string(gateway_udp));
  if (player.line.rfind("ready", 0) != 0) {
    std::fprintf(stderr, "the player end was not admitted\n");
    return 1;
  }
  player.pid = static_cast<pid_t>(std::atoi(player.line.c_str() + 6));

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
  std::printf("%-44s %13.1f%% %13.1f%%\n", "idle tunnel, share of one core (player, host)",
              (cpu_seconds(player.pid) - player_idle) * 100, (cpu_seconds(host.pid) - host_idle) * 100);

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
  std::printf("%-44s %13.1f%% %13.1f%%\n", "share of one core (player, host)", player_cpu / run * 100,
              host_cpu / run * 100);
  std::printf("%-44s %14.1f %14.1f\n", "thread switches per carried datagram", player_switched / static_cast<double>(carried),
              host_switched / static_cast<double>(carried));

  ::kill(host.pid, SIGTERM);
  ::kill(player.pid, SIGTERM);
  ::pclose(host.out);
  ::pclose(player.out);
  return 0;
}
