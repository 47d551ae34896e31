#pragma once
// What the loopback tests of the tunnel share: a gateway endpoint in front of a streaming-host
// stand-in, an account service that issues tickets for it, a signed-in player application,
// and plain blocking sockets that play the local streaming client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/session_commands.h"
#include "fixtures/account_service.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/port_base.h"
#include "fixtures/run_async.h"
#include "fixtures/streaming_host.h"
#include "fixtures/test_gateway.h"
#include "runtime/application_handle.h"
#include "storage/temp_home.h"
#include "tunnel/player_end.h"
#include "tunnel/stream_protocol.h"

namespace tavrin::tunnel::testing {

using namespace std::chrono_literals;
using tavrin::testing::AccountService;
using tavrin::testing::ConnectTickets;
using tavrin::testing::StreamingHost;
using tavrin::testing::TestGateway;
using tavrin::testing::run_async;

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A blocking loopback socket with a receive limit, so that a test fails instead of hanging.
class LocalSocket {
 public:
  LocalSocket(int type, std::uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    to_ = address(port);
    if (type == SOCK_STREAM) connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to_), sizeof to_) == 0;
  }
  ~LocalSocket() { ::close(fd_); }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  static LocalSocket tcp(std::uint16_t port) { return LocalSocket(SOCK_STREAM, port); }
  static LocalSocket udp(std::uint16_t port) { return LocalSocket(SOCK_DGRAM, port); }

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to_),
                    sizeof to_) == static_cast<ssize_t>(bytes.size());
  }
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }
  // Up to `size` bytes (TCP: exactly, unless the stream ends first); a datagram for UDP.
  std::string receive(std::size_t size, std::chrono::milliseconds limit = 5s) {
    set_limit(limit);
    std::string out;
    std::string buffer(65536, '\0');
    while (out.size() < size) {
      const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      out.append(buffer.data(), static_cast<std::size_t>(n));
      if (!stream()) break;
    }
    return out;
  }
  // Everything until the peer ends the stream; nothing more than `limit` is waited for.
  std::string receive_to_end(std::chrono::milliseconds limit = 5s) { return receive(~std::size_t{0}, limit); }
  // Whether the connection has been ended by the peer (end of data or reset) within `limit`.
  bool ended(std::chrono::milliseconds limit = 5s) {
    set_limit(limit);
    char byte;
    const auto n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
  }
  bool stream() const {
    int type = 0;
    socklen_t size = sizeof type;
    ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size);
    return type == SOCK_STREAM;
  }
  void set_limit(std::chrono::milliseconds limit) {
    timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }

  int fd_;
  sockaddr_in to_{};
  bool connected_ = false;
};

// A socket of `type` bound to 127.0.0.1:port (reusing addresses), or -1 when the port is taken.
inline int bind_loopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether 127.0.0.1:port can be bound for TCP right now (nothing listens there).
inline bool tcp_port_free(std::uint16_t port) {
  const int fd = bind_loopback(SOCK_STREAM, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

inline records::Seat seat_with_port(std::uint16_t port) {
  records::Seat seat;
  seat.format = 1;
  seat.label = "Test PC";
  seat.address = {127, 0, 0, 1};
  seat.port = port;
  seat.maxFps = 60;
  seat.desktop = "Desktop";
  return seat;
}

// A signed-in player whose account service hands out tickets for a gateway in front of a
// streaming-host stand-in. The seat's port and the gateway's differ, so that both ends'
// loopback ports fit on one machine.
class TunnelTest : public storage::testing::TempHome {
 protected:
  const std::uint16_t gateway_port = tavrin::testing::free_port_base();
  const std::uint16_t seat_port = tavrin::testing::free_port_base({gateway_port});
  StreamingHost host{gateway_port};
  TestGateway gateway{gateway_port, "test host key"};
  AccountService service;
  ConnectTickets tickets{service, gateway.host_key(), gateway_port, gateway.addr()};
  std::shared_ptr<runtime::Runtime> state = std::make_shared<runtime::Runtime>();
  runtime::ApplicationHandle app{
      {"app.tavrin.player", tavrin::testing::short_tunnel_timing(), std::nullopt, service.settings()}, state};

  void SetUp() override {
    TempHome::SetUp();
    service.add_account("Ada", "key-1");
    auto account = run_async(account::account_login(app, "Ada", "key-1"));
    ASSERT_TRUE(account) << account.error();
  }

  void TearDown() override { drop_tunnel(); }

  Result<asio::ip::tcp::endpoint> connect(std::uint16_t port) {
    return run_async(connect_tunnel(app, *state, seat_with_port(port)));
  }
  Result<asio::ip::tcp::endpoint> connect() { return connect(seat_port); }
  // connect(), as an assertion that names the failure.
  ::testing::AssertionResult connected(std::uint16_t port) {
    auto address = connect(port);
    if (address) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tunnel did not open: " << address.error();
  }
  ::testing::AssertionResult connected() { return connected(seat_port); }

  // The tunnel in the slot (the slot must be free).
  Tunnel* tunnel() {
    auto slot = state->tunnel.try_lock();
    EXPECT_TRUE(slot);
    return slot ? dynamic_cast<Tunnel*>((*slot)->get()) : nullptr;
  }
  // Drops the tunnel from this thread, which is not one of the runtime's.
  void drop_tunnel() {
    if (auto slot = state->tunnel.try_lock()) (*slot)->reset();
  }
  std::size_t connect_requests() const { return service.http().requests("POST", "/v1/connect").size(); }
  bool player_slot_free() { return gateway.player_slot().available_permits() == 1; }
};

}  // namespace tavrin::tunnel::testing
