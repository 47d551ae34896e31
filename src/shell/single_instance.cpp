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
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/place_mode.h"

namespace tavrin::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A hand-over is a few paths and arguments; anything longer is not one of ours.
constexpr std::size_t kMaxHandOver = 64 * 1024;
// How long a start tries to reach the holder of the name.
constexpr auto kHandOverTimeout = kHandOverTime;
// How long a start waits for another start of its user that is claiming the same name (at
// most a connection and a hand-over).
constexpr auto kClaimLockTimeout = std::chrono::milliseconds(5000);
// Between two tries while the holder's socket is not yet listening or its queue is full.
constexpr auto kRetryPause = std::chrono::milliseconds(5);
// Tries at the socket file: each may find a stale socket or a stranger's entry to clear.
constexpr int kFolderTries = 4;
// Claims of the name in a row: each after a holder that ended during the hand-over.
constexpr int kClaimRounds = 4;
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
  Refused,      // the socket file's mode (or a security module) keeps this user out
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
    if (errno == EACCES || errno == EPERM) return {Holder::Refused, {}};
    if (errno != EAGAIN && errno != EINTR) return {Holder::Unreachable, {}};
    if (!pause_before(deadline)) return {Holder::Unreachable, {}};
  }
}

enum class HandOver {
  Taken,       // the holder acknowledged it
  HolderGone,  // the connection ended without an answer: the holder ended (or refused it)
  NoAnswer,    // the holder is there but did not answer in time
};

HandOver hand_over(platform::UniqueFd connection, const SecondStart& self) {
  const auto deadline = Clock::now() + kHandOverTimeout;
  const auto ended = [] { return errno == EPIPE || errno == ECONNRESET; };
  if (!send_all(connection.get(), encode_second_start(self), deadline)) {
    return ended() ? HandOver::HolderGone : HandOver::NoAnswer;
  }
  ::shutdown(connection.get(), SHUT_WR);
  std::string ack;
  errno = 0;
  if (!read_to_end(connection.get(), ack, deadline)) return ended() ? HandOver::HolderGone : HandOver::NoAnswer;
  if (ack.empty()) return HandOver::HolderGone;
  return ack.size() == 1 && ack[0] == kAck ? HandOver::Taken : HandOver::NoAnswer;
}

// What one claim of the name found.
struct UseAbstractName {};  // the private folder cannot hold the socket
using Found = std::variant<FirstInstance,
                           platform::UniqueFd,  // a connection to the running instance of this user
                           NoInstanceGuard, UseAbstractName>;

// The abstract name: whoever binds first holds it, any user. A later start hands over only
// to a listener of its own user; a name held otherwise leaves this start without a listener
// (it cannot bind the name, and no other name would be safer from the same squatter).
Found claim_abstract_name(const SocketAddress& address) {
  const auto deadline = Clock::now() + kHandOverTimeout;
  for (;;) {
    platform::UniqueFd listener;
    const int error = bind_and_listen(address, listener);
    if (error == 0) return FirstInstance{std::move(listener)};
    if (error != EADDRINUSE) return NoInstanceGuard{platform::os_error_text(error)};
    Probe found = probe(address, deadline);
    switch (found.holder) {
      case Holder::Ours:
        return std::move(found.connection);
      case Holder::Foreign:
        return NoInstanceGuard{"the instance name is held by another user"};
      case Holder::Refused:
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
// changes nothing. It is held as a place only: made under a umask that takes the owner's own
// bits (0477, 0777), the folder is closed to reading until its mode is set.
Result<platform::UniqueFd> private_folder(const std::filesystem::path& runtime_dir) {
  platform::UniqueFd runtime(::open(runtime_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!runtime) return fail(platform::last_os_error_text());
  const std::string name(kInstanceFolder);
  if (::mkdirat(runtime.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::last_os_error_text());
  platform::UniqueFd folder(::openat(runtime.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(platform::last_os_error_text());
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (!S_ISDIR(info.st_mode) || !is_this_user(info.st_uid)) return fail("the instance folder belongs to another user");
  if ((info.st_mode & 07777) != 0700 && !platform::set_mode_of_place(folder.get(), 0700)) {
    return fail(platform::last_os_error_text());
  }
  return folder;
}

// The lock file that starts take in turn. A link, another user's file (left from before the
// folder was private) or a non-file has no place here and is replaced; what cannot be
// replaced (a folder of the user's at its name) leaves nothing (the abstract name serves).
platform::UniqueFd open_lock_file(int folder, const std::string& lock_name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::UniqueFd lock(
        ::openat(folder, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (lock && ::fstat(lock.get(), &info) == 0 && S_ISREG(info.st_mode) && is_this_user(info.st_uid)) return lock;
    lock = platform::UniqueFd();
    if (::unlinkat(folder, lock_name.c_str(), 0) != 0 && errno != ENOENT) break;
  }
  return {};
}

// Takes the lock that one start at a time holds while it claims the name in the folder, so
// that two starts never both clear a stale socket and both listen.
bool take_lock(int lock) {
  const auto deadline = Clock::now() + kClaimLockTimeout;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!pause_before(deadline)) return false;
  }
  return true;
}

// The socket file in the private folder. Only this user can put a listener there, so what
// answers is normally ours; whatever else lies at the name (a stale socket after a crash, a
// non-socket, a stranger's socket left from before the folder was private) is removed and
// the name taken. A socket of this user that refuses this user (made under a strict umask)
// is opened to its owner first: it may be a running instance. The abstract name serves when
// the folder cannot hold the socket at all.
Found claim_in_folder(int folder, const SocketAddress& address, const std::string& file) {
  platform::UniqueFd lock = open_lock_file(folder, file + ".lock");
  if (!lock) return UseAbstractName{};
  if (!take_lock(lock.get())) return NoInstanceGuard{"another start holds the instance lock"};
  const auto deadline = Clock::now() + kHandOverTimeout;
  bool opened_to_owner = false;
  for (int attempt = 0; attempt < kFolderTries; ++attempt) {
    platform::UniqueFd listener;
    const int error = bind_and_listen(address, listener);
    if (error == 0) return FirstInstance{std::move(listener)};
    if (error != EADDRINUSE) return UseAbstractName{};  // e.g. no /proc to reach the folder by
    struct stat entry {};
    if (::fstatat(folder, file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return NoInstanceGuard{platform::last_os_error_text()};
    }
    // A folder may hold the user's files: it is left alone.
    if (S_ISDIR(entry.st_mode)) return UseAbstractName{};
    if (S_ISSOCK(entry.st_mode)) {  // never a link: connecting follows one
      Probe found = probe(address, deadline);
      if (found.holder == Holder::Ours) return std::move(found.connection);  // the lock goes: the name is settled
      if (found.holder == Holder::Unreachable) return NoInstanceGuard{"the running instance takes no connection"};
      if (found.holder == Holder::Refused && is_this_user(entry.st_uid)) {
        if (opened_to_owner) return UseAbstractName{};  // kept out by more than the mode
        opened_to_owner = true;
        if (::fchmodat(folder, file.c_str(), 0600, 0) != 0) return UseAbstractName{};
        continue;
      }
      // Absent, or another user's socket (listening, or refusing this user): not ours.
    }
    if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) return UseAbstractName{};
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
  // A relative or empty value is not a runtime directory, as for every folder the
  // environment names: it would name a folder that depends on where the program started.
  address.runtime_dir = platform::folder_value(runtime_dir);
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
  // The folder is reached through its descriptor: the path stays short whatever the
  // runtime directory's length, and names the folder that was checked.
  platform::UniqueFd folder;
  std::optional<SocketAddress> in_folder;
  if (address.runtime_dir) {
    if (auto made = private_folder(*address.runtime_dir)) {
      in_folder = path_address("/proc/self/fd/" + std::to_string(made->get()) + "/" + address.file_name);
      if (in_folder) folder = std::move(*made);
    }
  }
  const SocketAddress abstract = abstract_address(address.abstract_name);
  for (int round = 1;; ++round) {
    Found found = folder ? claim_in_folder(folder.get(), *in_folder, address.file_name) : Found{UseAbstractName{}};
    if (std::holds_alternative<UseAbstractName>(found)) {
      folder = platform::UniqueFd();
      found = claim_abstract_name(abstract);
    }
    if (auto* first = std::get_if<FirstInstance>(&found)) return std::move(*first);
    if (auto* none = std::get_if<NoInstanceGuard>(&found)) return std::move(*none);
    const HandOver outcome = hand_over(std::move(std::get<platform::UniqueFd>(found)), self);
    if (outcome == HandOver::Taken) return LaterInstance{true};
    // A holder that ended during the hand-over has left the name (its socket is closed):
    // this start claims it again rather than end with no window at all.
    if (outcome == HandOver::NoAnswer || round == kClaimRounds) return LaterInstance{false};
  }
}

namespace {

struct Watch {
  platform::UniqueFd listener;
  std::function<void(SecondStart)> on_second_start;
  std::chrono::milliseconds read_limit;
};

// One peer's hand-over, read on the main context as its bytes arrive: bounded in size and
// time, so a peer that stalls costs a descriptor and two sources, never the window's time.
struct PendingPeer {
  const Watch* watch;
  platform::UniqueFd fd;
  std::string message;
  guint read_source = 0;
  guint time_source = 0;
};

enum class Read { More, Done, Failed };

Read read_available(PendingPeer& peer) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return Read::Done;
    if (n > 0) {
      peer.message.append(buffer, static_cast<std::size_t>(n));
      if (peer.message.size() > kMaxHandOver) return Read::Failed;
    } else if (errno == EAGAIN) {
      return Read::More;
    } else if (errno != EINTR) {
      return Read::Failed;
    }
  }
}

// Ends a peer from inside one of its two sources: the other is removed here, the calling
// one by returning G_SOURCE_REMOVE. `whole` when the peer ended its message.
void finish(PendingPeer* peer, bool from_read_source, bool whole) {
  g_source_remove(from_read_source ? peer->time_source : peer->read_source);
  SecondStart start;
  const bool taken = whole && decode_second_start(peer->message, start);
  if (taken) {
    // The socket has room for one byte; a peer that has gone misses only its answer.
    ::send(peer->fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const Watch* watch = peer->watch;
  delete peer;
  if (taken) watch->on_second_start(std::move(start));
}

gboolean on_peer_readable(gint, GIOCondition, gpointer data) {
  auto* peer = static_cast<PendingPeer*>(data);
  const Read read = read_available(*peer);
  if (read == Read::More) return G_SOURCE_CONTINUE;
  finish(peer, true, read == Read::Done);
  return G_SOURCE_REMOVE;
}

gboolean on_peer_late(gpointer data) {
  finish(static_cast<PendingPeer*>(data), false, false);
  return G_SOURCE_REMOVE;
}

// Takes every waiting peer; only those of this user are read.
gboolean on_listener_ready(gint listener, GIOCondition, gpointer data) {
  const auto* watch = static_cast<const Watch*>(data);
  for (;;) {
    platform::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return G_SOURCE_CONTINUE;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        !is_this_user(credentials.uid)) {
      continue;
    }
    auto* peer = new PendingPeer{watch, std::move(fd), {}, 0, 0};
    peer->read_source = g_unix_fd_add(peer->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      on_peer_readable, peer);
    peer->time_source = g_timeout_add(static_cast<guint>(watch->read_limit.count()), on_peer_late, peer);
  }
}

}  // namespace

void watch_second_starts(FirstInstance instance, std::function<void(SecondStart)> on_second_start,
                         std::chrono::milliseconds read_limit) {
  // Lives until the process ends, like the window it serves.
  auto* watch = new Watch{std::move(instance.listener), std::move(on_second_start), read_limit};
  g_unix_fd_add(watch->listener.get(), G_IO_IN, on_listener_ready, watch);
}

}  // namespace tavrin::shell
