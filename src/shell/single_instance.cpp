#include "shell/single_instance.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/os_error.h"

namespace tavrin::shell {

namespace {

// A hand-over is a few paths and arguments; anything longer is not one of ours.
constexpr std::size_t kMaxHandOver = 64 * 1024;
// How long either side waits for the other during a hand-over.
constexpr int kHandOverTimeoutMs = 2000;
constexpr char kAck = '\x06';

socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // sun_path[0] stays NUL
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads until the peer shuts its side (true), the cap, a failure or the deadline (false).
bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > kMaxHandOver) return false;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
}

bool hand_over(const std::string& name, const SecondStart& self) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!wait_for(fd.get(), POLLOUT, deadline)) return false;
  }
  if (!send_all(fd.get(), encode_second_start(self), deadline)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  std::string ack;
  return read_to_end(fd.get(), ack, deadline) && ack.size() == 1 && ack[0] == kAck;
}

struct Watch {
  platform::UniqueFd listener;
  std::function<void(SecondStart)> on_second_start;
};

// One peer on the main thread: bounded in size and time, same user only.
void serve_peer(int listener, const Watch& watch) {
  platform::UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!peer) return;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::getuid()) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
  std::string message;
  SecondStart start;
  if (!read_to_end(peer.get(), message, deadline) || !decode_second_start(message, start)) return;
  send_all(peer.get(), std::string_view(&kAck, 1), deadline);
  peer = platform::UniqueFd();
  watch.on_second_start(std::move(start));
}

}  // namespace

std::string instance_socket_name(std::string_view identifier, uid_t uid, std::string_view tag) {
  std::string name = "tavrin-instance/";
  name.append(identifier).append("/").append(std::to_string(uid));
  if (!tag.empty()) name.append("/").append(tag);
  return name;
}

std::string encode_second_start(const SecondStart& start) {
  std::string bytes = start.working_dir;
  bytes.push_back('\0');
  for (const std::string& arg : start.args) {
    bytes.append(arg);
    bytes.push_back('\0');
  }
  return bytes;
}

bool decode_second_start(std::string_view bytes, SecondStart& out) {
  if (bytes.empty() || bytes.back() != '\0') return false;
  out = {};
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    std::string part(bytes.substr(0, end));
    if (first) {
      out.working_dir = std::move(part);
      first = false;
    } else {
      out.args.push_back(std::move(part));
    }
    bytes.remove_prefix(end + 1);
  }
  return true;
}

InstanceClaim claim_instance(const std::string& name, const SecondStart& self) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return NoInstanceGuard{platform::last_os_error_text()};
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (errno != EADDRINUSE) return NoInstanceGuard{platform::last_os_error_text()};
    return LaterInstance{hand_over(name, self)};
  }
  if (::listen(fd.get(), 8) != 0) return NoInstanceGuard{platform::last_os_error_text()};
  return FirstInstance{std::move(fd)};
}

void watch_second_starts(FirstInstance instance, std::function<void(SecondStart)> on_second_start) {
  // Lives until the process ends, like the window it serves.
  auto* watch = new Watch{std::move(instance.listener), std::move(on_second_start)};
  g_unix_fd_add(
      watch->listener.get(), G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        serve_peer(fd, *static_cast<Watch*>(data));
        return G_SOURCE_CONTINUE;
      },
      watch);
}

}  // namespace tavrin::shell
