#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/expected.h"
#include "platform/os_error.h"

namespace tavrin::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A hand-over is a few paths and arguments; anything longer is not one of ours.
constexpr std::size_t kMaxHandOver = 64 * 1024;
// How long either side waits for the other during a hand-over, and how long a start tries
// to reach the holder of the name.
constexpr auto kHandOverTimeout = std::chrono::milliseconds(2000);
// How long a start waits for another start of its user that is claiming the same name (at
// most a connection and a hand-over).
constexpr auto kClaimLockTimeout = std::chrono::milliseconds(5000);
// Between two tries while the holder's socket is not yet listening or its queue is full.
constexpr auto kRetryPause = std::chrono::milliseconds(5);
// Tries at the socket file: each may find a stale socket or a stranger's entry to clear.
constexpr int kFolderTries = 4;
constexpr char kAck = '\x06';

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

SocketAddress abstract_address(const std::string& name) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof out.address.sun_path - 1);
  std::memcpy(out.address.sun_path + 1, name.data(), length);  // sun_path[0] stays NUL
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return out;
}

std::optional<SocketAddress> path_address(const std::string& path) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  if (path.size() >= sizeof out.address.sun_path) return std::nullopt;
  std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Sleeps a retry pause unless that would pass the deadline.
bool pause_before(Clock::time_point deadline) {
  if (Clock::now() + kRetryPause > deadline) return false;
  std::this_thread::sleep_for(kRetryPause);
  return true;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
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
bool read_to_end(int fd, std::string& out, Clock::time_point deadline) {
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

// The user that this process acts as, and that owns its sockets and files.
bool is_this_user(uid_t uid) { return uid == ::geteuid(); }

// Binds a fresh listening socket; 0, or the errno of the failed step.
int bind_and_listen(const SocketAddress& address, platform::UniqueFd& listener) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), address.get(), address.length) != 0 || ::listen(fd.get(), 8) != 0) return errno;
  listener = std::move(fd);
  return 0;
}

// Who listens at an address that is taken.
enum class Holder {
  Ours,         // a listener of this user: `connection` leads to it
  Foreign,      // a listener of another user: the connection was closed without a byte
  Absent,       // nobody listens (a stale socket file, a name bound but not listening)
  Unreachable,  // no connection within the time (a full queue) or the socket failed
};
struct Probe {
  Holder holder;
  platform::UniqueFd connection;
};

// The listening side's credentials come with the connection itself, so the answer is about
// the very socket that a hand-over would go to.
Probe probe(const SocketAddress& address, Clock::time_point deadline) {
  for (;;) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {Holder::Unreachable, {}};
    if (::connect(fd.get(), address.get(), address.length) == 0) {
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {Holder::Unreachable, {}};
      if (!is_this_user(credentials.uid)) return {Holder::Foreign, {}};
      return {Holder::Ours, std::move(fd)};
    }
    if (errno == ECONNREFUSED || errno == ENOENT) return {Holder::Absent, {}};
    if (errno != EAGAIN && errno != EINTR) return {Holder::Unreachable, {}};
    if (!pause_before(deadline)) return {Holder::Unreachable, {}};
  }
}

bool hand_over(platform::UniqueFd connection, const SecondStart& self) {
  const auto deadline = Clock::now() + kHandOverTimeout;
  if (!send_all(connection.get(), encode_second_start(self), deadline)) return false;
  ::shutdown(connection.get(), SHUT_WR);
  std::string ack;
  return read_to_end(connection.get(), ack, deadline) && ack.size() == 1 && ack[0] == kAck;
}

// The abstract name: whoever binds first holds it, any user. A later start hands over only
// to a listener of its own user; a name held otherwise leaves this start without a listener
// (it cannot bind the name, and no other name would be safer from the same squatter).
InstanceClaim claim_abstract_name(const std::string& name, const SecondStart& self) {
  const SocketAddress address = abstract_address(name);
  const auto deadline = Clock::now() + kHandOverTimeout;
  for (;;) {
    platform::UniqueFd listener;
    const int error = bind_and_listen(address, listener);
    if (error == 0) return FirstInstance{std::move(listener)};
    if (error != EADDRINUSE) return NoInstanceGuard{platform::os_error_text(error)};
    Probe found = probe(address, deadline);
    switch (found.holder) {
      case Holder::Ours:
        return LaterInstance{hand_over(std::move(found.connection), self)};
      case Holder::Foreign:
        return NoInstanceGuard{"the instance name is held by another user"};
      case Holder::Unreachable:
        return NoInstanceGuard{"the holder of the instance name takes no connection"};
      case Holder::Absent:
        // Bound and not yet listening (a start of ours between the two steps), or just
        // released: look again.
        break;
    }
    if (!pause_before(deadline)) return NoInstanceGuard{"the instance name is held by a socket that nobody listens on"};
  }
}

// The folder "tavrin" in the runtime directory, made when missing; only a real folder of
// this user is taken (never through a link), and it is made private to this user if it is
// not yet. Every later step goes through this descriptor, so a rename of the path meanwhile
// changes nothing.
Result<platform::UniqueFd> private_folder(const std::filesystem::path& runtime_dir) {
  platform::UniqueFd runtime(::open(runtime_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!runtime) return fail(platform::last_os_error_text());
  const std::string name(kInstanceFolder);
  if (::mkdirat(runtime.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::last_os_error_text());
  platform::UniqueFd folder(::openat(runtime.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(platform::last_os_error_text());
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (!S_ISDIR(info.st_mode) || !is_this_user(info.st_uid)) return fail("the instance folder belongs to another user");
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return fail(platform::last_os_error_text());
  return folder;
}

// Takes the lock that one start at a time holds while it claims the name in the folder, so
// that two starts never both clear a stale socket and both listen.
Result<platform::UniqueFd> lock_claim(int folder, const std::string& lock_name) {
  platform::UniqueFd lock;
  for (int attempt = 0; attempt < 2 && !lock; ++attempt) {
    lock.reset(::openat(folder, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (lock && ::fstat(lock.get(), &info) == 0 && S_ISREG(info.st_mode) && is_this_user(info.st_uid)) break;
    if (!lock && errno != ELOOP && errno != EACCES) return fail(platform::last_os_error_text());
    // A link, another user's file (left from before the folder was private) or a
    // non-file has no place here: replace it.
    lock = platform::UniqueFd();
    ::unlinkat(folder, lock_name.c_str(), 0);
  }
  if (!lock) return fail("the instance lock could not be made");
  const auto deadline = Clock::now() + kClaimLockTimeout;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(platform::last_os_error_text());
    if (!pause_before(deadline)) return fail("another start holds the instance lock");
  }
  return lock;
}

// The socket file in the private folder. Only this user can put a listener there, so what
// answers is normally ours; whatever else lies at the name (a stale socket after a crash, a
// non-socket, a stranger's socket left from before the folder was private) is removed and
// the name taken. Nothing when the folder cannot hold a socket at all (the abstract name
// serves then).
std::optional<InstanceClaim> claim_in_folder(int folder, const SocketAddress& address, const std::string& file,
                                             const SecondStart& self) {
  auto lock = lock_claim(folder, file + ".lock");
  if (!lock) return NoInstanceGuard{lock.error()};
  const auto deadline = Clock::now() + kHandOverTimeout;
  for (int attempt = 0; attempt < kFolderTries; ++attempt) {
    platform::UniqueFd listener;
    const int error = bind_and_listen(address, listener);
    if (error == 0) return FirstInstance{std::move(listener)};
    if (error != EADDRINUSE) return std::nullopt;  // e.g. no /proc to reach the folder by
    struct stat entry {};
    if (::fstatat(folder, file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return NoInstanceGuard{platform::last_os_error_text()};
    }
    if (S_ISSOCK(entry.st_mode)) {  // never a link: connecting follows one
      Probe found = probe(address, deadline);
      if (found.holder == Holder::Ours) {
        *lock = platform::UniqueFd();  // the name is settled; other starts may go on
        return LaterInstance{hand_over(std::move(found.connection), self)};
      }
      if (found.holder == Holder::Unreachable) return NoInstanceGuard{"the running instance takes no connection"};
    }
    if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) {
      return NoInstanceGuard{platform::last_os_error_text()};
    }
  }
  return NoInstanceGuard{"the instance socket could not be replaced"};
}

std::string file_safe(std::string_view part) {
  std::string out(part);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace

std::string instance_socket_name(std::string_view identifier, uid_t uid, std::string_view tag) {
  std::string name = "tavrin-instance/";
  name.append(identifier).append("/").append(std::to_string(uid));
  if (!tag.empty()) name.append("/").append(tag);
  return name;
}

std::string instance_file_name(std::string_view identifier, std::string_view tag) {
  std::string name = file_safe(identifier);
  if (!tag.empty()) name.append(".").append(file_safe(tag));
  return name + ".socket";
}

InstanceAddress instance_address(std::string_view identifier, uid_t uid, std::string_view tag,
                                 const char* runtime_dir) {
  InstanceAddress address;
  // A relative or empty value is not a runtime directory: it would name a folder that
  // depends on where the program was started.
  if (runtime_dir != nullptr && runtime_dir[0] == '/') address.runtime_dir = std::filesystem::path(runtime_dir);
  address.file_name = instance_file_name(identifier, tag);
  address.abstract_name = instance_socket_name(identifier, uid, tag);
  return address;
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

InstanceClaim claim_instance(const InstanceAddress& address, const SecondStart& self) {
  if (address.runtime_dir) {
    // The folder is reached through its descriptor: the path stays short whatever the
    // runtime directory's length, and names the folder that was checked.
    if (auto folder = private_folder(*address.runtime_dir)) {
      const auto socket = path_address("/proc/self/fd/" + std::to_string(folder->get()) + "/" + address.file_name);
      if (socket) {
        if (auto claim = claim_in_folder(folder->get(), *socket, address.file_name, self)) return std::move(*claim);
      }
    }
  }
  return claim_abstract_name(address.abstract_name, self);
}

namespace {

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
      !is_this_user(credentials.uid)) {
    return;
  }
  const auto deadline = Clock::now() + kHandOverTimeout;
  std::string message;
  SecondStart start;
  if (!read_to_end(peer.get(), message, deadline) || !decode_second_start(message, start)) return;
  send_all(peer.get(), std::string_view(&kAck, 1), deadline);
  peer = platform::UniqueFd();
  watch.on_second_start(std::move(start));
}

}  // namespace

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
