// The lock that keeps a second gateway off a port, taken directly.
#include "gateway/gateway_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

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

}  // namespace
}  // namespace tavrin::gateway
