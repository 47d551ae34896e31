// The lock that keeps a second gateway off a port, taken directly.
#include "gateway/gateway_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures/port_base.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tavrin::gateway {
namespace {

// A port of this test's own: the lock's name is shared by every process on the machine.
std::uint16_t own_port() { return ::tavrin::testing::free_port_base(); }

TEST(GatewayLock, OneHolderAtATimeNamedByItsProcess) {
  asio::io_context io;
  const std::uint16_t port = own_port();
  std::optional<Expected<GatewayLock, GatewayLockRefusal>> first;
  first.emplace(GatewayLock::take(port, io.get_executor()));
  ASSERT_TRUE(*first) << (*first).error().message();

  auto second = GatewayLock::take(port, io.get_executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, GatewayLockRefusal::Kind::held);
  EXPECT_EQ(second.error().message(), "Another gateway for port " + std::to_string(port) +
                                          " is running already (process " + std::to_string(::getpid()) + ").");
  // Another port is another lock.
  EXPECT_TRUE(GatewayLock::take(own_port(), io.get_executor()));

  // The name goes with its holder.
  first.reset();
  io.run();  // the turning away ends
  EXPECT_TRUE(GatewayLock::take(port, io.get_executor()));
}

// Whoever holds the name without listening on it (any process can bind an abstract name)
// keeps the gateway off the port all the same; who it is cannot be told.
TEST(GatewayLock, ANameHeldWithoutListeningStillRefuses) {
  asio::io_context io;
  const std::uint16_t port = own_port();
  platform::UniqueFd squatter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(squatter);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string name = gateway_lock_name(port);
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&at),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << platform::last_os_error_text();
  auto refused = GatewayLock::take(port, io.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GatewayLockRefusal::Kind::held);
  EXPECT_EQ(refused.error().message(), "Another gateway for port " + std::to_string(port) + " is running already.");
}

// Without a socket there is no lock: the refusal says why, in the system's words.
TEST(GatewayLock, NoSocketNoLock) {
  asio::io_context io;
  const std::uint16_t port = own_port();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: the next one cannot be had.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto refused = GatewayLock::take(port, io.get_executor());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GatewayLockRefusal::Kind::unavailable);
  EXPECT_EQ(refused.error().message(), platform::os_error_text(EMFILE));
}

// The CPU time that one thread has used so far.
std::chrono::nanoseconds cpu_time_of(pthread_t thread) {
  clockid_t clock{};
  EXPECT_EQ(::pthread_getcpuclockid(thread, &clock), 0);
  timespec used{};
  EXPECT_EQ(::clock_gettime(clock, &used), 0);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Whoever connects to the name over and over (a second gateway in a restart loop, or any
// local program) costs the holder next to nothing: it turns a few away, then pauses. Its
// CPU time is what counts, not the time on the clock, which a loaded machine stretches.
// With the pause, a second of flooding costs the holder's thread under 10 ms, in the
// sanitizer build too; without it, most of a second, and still over 140 ms with every core
// of the machine busy.
TEST(GatewayLock, CallersThatConnectOverAndOverCostTheHolderLittle) {
  constexpr auto kFlood = std::chrono::seconds(1);
  constexpr auto kAllowed = std::chrono::milliseconds(50);
  constexpr int kCallers = 4;
  const std::uint16_t port = own_port();

  // The holder's executor runs on a thread of its own, whose CPU clock is read.
  asio::io_context io;
  std::optional<Expected<GatewayLock, GatewayLockRefusal>> lock;
  std::promise<bool> taken;
  std::thread holder([&] {
    lock.emplace(GatewayLock::take(port, io.get_executor()));
    taken.set_value(lock->has_value());
    if (*lock) io.run();  // until the lock goes
  });
  if (!taken.get_future().get()) {
    holder.join();
    FAIL() << lock->error().message();
  }

  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string name = gateway_lock_name(port);
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  const auto before = cpu_time_of(holder.native_handle());
  std::atomic<long> connected{0};
  std::vector<std::thread> callers;
  const auto until = std::chrono::steady_clock::now() + kFlood;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        platform::UniqueFd caller(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (caller && ::connect(caller.get(), reinterpret_cast<const sockaddr*>(&at), length) == 0) ++connected;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  const auto used = cpu_time_of(holder.native_handle()) - before;

  // The lock goes on its own thread; the turning away ends, and with it the holder's run.
  asio::post(io, [&] { lock.reset(); });
  holder.join();

  EXPECT_GT(connected.load(), 0) << "nothing listened on " << name;
  EXPECT_LT(used, kAllowed) << "the holder used "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                            << " ms of CPU time turning away " << connected.load() << " callers in "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(kFlood).count() << " ms";
}

}  // namespace
}  // namespace tavrin::gateway
