#pragma once
// What the tunnel's benchmarks share: the two ends of a tunnel, each run as a child process of
// the benchmark (so that each end's CPU time is its own), loopback sockets, free ports and the
// children's CPU time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;
namespace tunnel = tavrin::tunnel;
namespace runtime = tavrin::runtime;
namespace quic = tavrin::quic;

inline const std::string kKey = "bench host key";

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

// A socket on 127.0.0.1:`port` (0: any) with room for a burst; -1 when the port is taken.
inline int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  auto at = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// A base P whose ports P - 5 .. P + 21 are all free for TCP and UDP.
inline std::uint16_t free_base(int avoid = 0) {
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

inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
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

// MB/s of one TCP connection to `port` that sends `bytes` into `sink`, counted until all of it
// has arrived or `limit` has passed (then what arrived by then).
inline double tcp_transfer(std::uint16_t port, TcpSink& sink, std::size_t bytes, Clock::duration limit) {
  const std::size_t before = sink.received;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto to = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return 0;
  }
  timeval send_limit{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Clock::now();
  const auto give_up = start + limit;
  for (std::size_t sent = 0; sent < bytes && Clock::now() < give_up;) {
    const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  while (sink.received - before < bytes && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return static_cast<double>(sink.received - before) / 1e6 / elapsed;
}

// ---- The two ends, each in a process of its own ----

// The gaming PC's side: a gateway endpoint that admits players into the tunnel to the local
// services at `port`. Prints "ready <pid> <endpoint id> <udp port>".
inline int run_host_end(std::uint16_t port) {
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

// The player's side: dials the gateway (at `gateway_udp` on loopback, which may be a relay in
// between), is admitted and serves the seat's ports at `seat_port`. Prints "ready <pid>".
inline int run_player_end(std::uint16_t seat_port, std::uint16_t gateway_port, const std::string& gateway_id,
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

// Runs an end when this process was started as one (--host-end, --player-end); nothing
// otherwise.
inline std::optional<int> run_end_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).rfind("--", 0) != 0) return std::nullopt;
  // An end goes with the run that started it, however that run ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc >= 3 && std::string(argv[1]) == "--host-end") {
    return run_host_end(static_cast<std::uint16_t>(std::stoi(argv[2])));
  }
  if (argc >= 6 && std::string(argv[1]) == "--player-end") {
    return run_player_end(static_cast<std::uint16_t>(std::stoi(argv[2])), static_cast<std::uint16_t>(std::stoi(argv[3])),
                          argv[4], static_cast<std::uint16_t>(std::stoi(argv[5])));
  }
  return std::nullopt;
}

// ---- The parent's view of the children ----

struct Child {
  FILE* out = nullptr;
  pid_t pid = 0;
  std::string line;
};

inline Child start_child(const std::string& self, const std::string& args) {
  Child child;
  child.out = ::popen(("exec " + self + " " + args).c_str(), "r");
  char buffer[512] = {};
  if (child.out && std::fgets(buffer, sizeof buffer, child.out)) child.line = buffer;
  return child;
}

inline void stop_child(Child& child) {
  if (child.pid) ::kill(child.pid, SIGTERM);
  if (child.out) ::pclose(child.out);
  child = {};
}

// Both ends started: the host end serving the local services at `host_port`, the player end
// serving the seat's ports at `seat_port` and dialling the host end at `via` (0: directly).
struct Ends {
  Child host;
  Child player;
  std::uint16_t gateway_udp = 0;
  bool ok = false;
};

inline Ends start_host_end(const std::string& self, std::uint16_t host_port, std::string& gateway_id) {
  Ends ends;
  ends.host = start_child(self, "--host-end " + std::to_string(host_port));
  std::istringstream ready(ends.host.line);
  std::string word;
  unsigned gateway_udp = 0;
  int host_pid = 0;
  ready >> word >> host_pid >> gateway_id >> gateway_udp;
  ends.host.pid = host_pid;
  ends.gateway_udp = static_cast<std::uint16_t>(gateway_udp);
  ends.ok = word == "ready";
  if (!ends.ok) std::fprintf(stderr, "the host end did not start\n");
  return ends;
}

inline bool start_player_end(Ends& ends, const std::string& self, std::uint16_t seat_port, std::uint16_t host_port,
                             const std::string& gateway_id, std::uint16_t dial_port) {
  ends.player = start_child(self, "--player-end " + std::to_string(seat_port) + " " + std::to_string(host_port) + " " +
                                      gateway_id + " " + std::to_string(dial_port));
  if (ends.player.line.rfind("ready", 0) != 0) {
    std::fprintf(stderr, "the player end was not admitted\n");
    ends.ok = false;
    return false;
  }
  ends.player.pid = static_cast<pid_t>(std::atoi(ends.player.line.c_str() + 6));
  return true;
}

// The process's CPU time so far (user and system), from /proc.
inline double cpu_seconds(pid_t pid) {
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

// The system's load average over the last minute, as /proc/loadavg gives it: CPU figures are
// printed beside it, since other work on the machine changes them.
inline double load_average() {
  std::ifstream file("/proc/loadavg");
  double one_minute = -1;
  file >> one_minute;
  return one_minute;
}

// Other work on every core while it lives: one spinning thread per core, as a busy machine
// (a game, a compile) leaves the tunnel's threads waiting for their turn.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      spinners_.emplace_back([this] {
        std::uint64_t sum = 0;
        while (!stop_.load(std::memory_order_relaxed)) sum = sum * 6364136223846793005ull + 1;
        sink_ += sum;
      });
    }
  }
  ~BusyMachine() {
    stop_ = true;
    for (auto& spinner : spinners_) spinner.join();
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;
  std::size_t threads() const { return spinners_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> spinners_;
};

// Context switches of all the process's threads so far (voluntary and not), from /proc.
inline double context_switches(pid_t pid) {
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

}  // namespace tavrin::bench
