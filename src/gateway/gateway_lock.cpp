#include "gateway/gateway_lock.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tavrin::gateway {

using namespace std::chrono_literals;

std::string gateway_lock_name(std::uint16_t port) { return "tavrin-gateway-" + std::to_string(port); }

namespace {

// Connections that wait for the holder to turn them away. A second gateway needs a place for
// a moment; callers beyond the queue wait (or are refused) on their own side, at no cost to
// the holder.
constexpr int kBacklog = 1;
// How long a second gateway waits for a place in the holder's queue before it refuses
// without the holder's process.
constexpr auto kAskLimit = 2s;
// The holder turns away at most this many callers in a row, then pauses: a caller who
// connects over and over costs it a few system calls per pause, however fast it goes.
constexpr int kTurnedAwayInARow = 4;
constexpr auto kTurnAwayPause = 50ms;
// A name bound but not (yet) listening is asked about again this many times: its holder may
// be between its bind and its listen, or it may end while it is asked.
constexpr int kAttempts = 5;
constexpr auto kBetweenAttempts = 20ms;

struct LockName {
  sockaddr_un address{};
  socklen_t length = 0;
};

// "\0tavrin-gateway-<port>": sun_path's first byte 0 puts the name in the abstract namespace.
LockName lock_name(std::uint16_t port) {
  LockName name;
  name.address.sun_family = AF_UNIX;
  const std::string text = gateway_lock_name(port);
  std::memcpy(name.address.sun_path + 1, text.data(), text.size());
  name.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return name;
}

GatewayLockRefusal unavailable(std::uint16_t port, int error) {
  return {GatewayLockRefusal::Kind::unavailable, port, 0, platform::os_error_text(error)};
}

GatewayLockRefusal held(std::uint16_t port, long pid) { return {GatewayLockRefusal::Kind::held, port, pid, {}}; }

// What a connection to the name found.
enum class Asked { answered, not_listening, no_answer };

// Connects to the holder and reads its process from the connection's credentials (those of
// the process that made it listen); nothing is sent or read.
Asked ask_holder(const LockName& name, long& pid) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Asked::no_answer;
  // A full queue makes the connection wait for a place, this long at most.
  const timeval limit{std::chrono::seconds(kAskLimit).count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) != 0) {
    return errno == ECONNREFUSED || errno == EINTR ? Asked::not_listening : Asked::no_answer;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return Asked::no_answer;
  pid = credentials.pid;  // 0 when the holder is outside this process's pid namespace
  return Asked::answered;
}

}  // namespace

struct GatewayLock::Held {
  explicit Held(const asio::any_io_executor& executor) : acceptor(executor), pause(executor) {}
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer pause;
};

namespace {

// Accepts and closes whatever connects, until the lock goes (its acceptor closed).
asio::awaitable<void> turn_away_callers(std::shared_ptr<GatewayLock::Held> held) {
  for (;;) {
    std::error_code error;
    co_await held->acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error || !held->acceptor.is_open()) co_return;
    for (int i = 0; i < kTurnedAwayInARow; ++i) {
      const int caller = ::accept4(held->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) break;
      ::close(caller);
    }
    held->pause.expires_after(kTurnAwayPause);
    co_await held->pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

}  // namespace

std::string GatewayLockRefusal::message() const {
  if (kind == Kind::unavailable) return reason;
  std::string text = "Another gateway for port " + std::to_string(port) + " is running already";
  if (pid > 0) text += " (process " + std::to_string(pid) + ")";
  return text + ".";
}

Expected<GatewayLock, GatewayLockRefusal> GatewayLock::take(std::uint16_t port,
                                                            const asio::any_io_executor& executor) {
  const LockName name = lock_name(port);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Non-blocking, so that turning callers away never waits for one.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Unexpected(unavailable(port, errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0) {
      if (::listen(fd.get(), kBacklog) != 0) return Unexpected(unavailable(port, errno));
      auto held = std::make_shared<Held>(executor);
      std::error_code error;
      held->acceptor.assign(asio::local::stream_protocol(), fd.get(), error);
      if (error) return Unexpected(unavailable(port, error.value()));
      fd.release();  // the acceptor's now
      asio::co_spawn(executor, turn_away_callers(held), asio::detached);
      return GatewayLock(std::move(held));
    }
    if (errno != EADDRINUSE) return Unexpected(unavailable(port, errno));
    long pid = 0;
    switch (ask_holder(name, pid)) {
      case Asked::answered: return Unexpected(held(port, pid));
      case Asked::no_answer: return Unexpected(held(port, 0));
      case Asked::not_listening: break;
    }
    std::this_thread::sleep_for(kBetweenAttempts);
  }
  // Bound all along and never listening: someone holds the name, who cannot be told.
  return Unexpected(held(port, 0));
}

GatewayLock::~GatewayLock() {
  if (!held_) return;
  // The name goes with the socket at once; the turning away ends at its next step.
  std::error_code ignored;
  held_->acceptor.close(ignored);
  held_->pause.cancel();
}

}  // namespace tavrin::gateway
