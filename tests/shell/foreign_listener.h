/*
 * Forks a child that drops to the nobody user and group, binds and listens on the given Unix
 * address, and reports what it receives over a pipe. The constructor waits for the child's first
 * frame: the byte 'L' once it listens, or 'E' with a step letter and an errno value when a step
 * failed. Each connections() call writes 'M' on a control pipe. The child then reads every queued
 * connection, sends each as a 32-bit length followed by that many bytes, and ends with the marker
 * length. The destructor kills and reaps the child.
 */
#pragma once
// A listener of another user, as a local attacker would run one: a child process that drops
// to nobody (uid and gid 65534), listens on a Unix socket and reports the bytes of every
// connection it takes. Making it needs root (the tests' user).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/eventually.h"

namespace tavrin::testing {

// serve uses this one value as both the user and the group id.
inline constexpr uid_t kNobody = 65534;

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// An abstract name, given without its leading NUL.
inline UnixAddress abstract_address(const std::string& name) {
  // The address starts zeroed, so sun_path[0] stays NUL, and that leading NUL is what makes the
  // name abstract.
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  // Abstract names are delimited by length and not by a NUL, so the length counts only the copied
  // bytes; "x" gives the offset of sun_path plus 2, and a longer name is cut to fit.
  const std::size_t length = std::min(name.size(), sizeof out.address.sun_path - 1);
  std::memcpy(out.address.sun_path + 1, name.data(), length);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return out;
}

inline UnixAddress path_address(const std::string& path) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL, which the memcpy below copies and the
  // length counts.
  if (path.size() >= sizeof out.address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

class ForeignListener {
 public:
  explicit ForeignListener(const UnixAddress& address) {
    int reports[2], control[2];
    // Both pipes are close-on-exec, so no program the tests start later inherits them.
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(reports[0]);
      ::close(control[1]);
      // serve never returns, so the child never runs the parent's code below.
      serve(address, reports[1], control[0]);
    }
    ::close(reports[1]);
    ::close(control[0]);
    reports_ = reports[0];
    control_ = control[1];
    char first = 0;
    // The first frame decides whether the child is listening; anything other than 'L' is read as
    // the 'E' frame, whose 'E' byte is the one read here.
    if (!read_exact(&first, 1)) {
      error_ = "the listener did not report";
    } else if (first != 'L') {
      int code = 0;
      char step = '?';
      // If the frame is cut short, step stays '?' and code stays 0.
      read_exact(&step, 1);
      read_exact(&code, sizeof code);
      error_ = std::string("step ") + step + " failed: " + std::strerror(code);
    }
  }
  ~ForeignListener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(reports_);
    ::close(control_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Listening is true only when the child sent 'L' in time.
  bool listening() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The bytes of each connection that reached the listener so far (a connection that was
  // made has been taken: it waits in the listener's queue), in order. Empty strings are
  // connections that carried nothing.
  std::vector<std::string> connections() {
    std::vector<std::string> out;
    const char mark = 'M';
    // The 'M' asks the child to drain its queue and then send the marker, so the loop below knows
    // where this report ends.
    if (::write(control_, &mark, 1) != 1) throw std::runtime_error("the listener is gone");
    for (;;) {
      std::uint32_t length = 0;
      if (!read_exact(&length, sizeof length)) throw std::runtime_error("the listener did not report");
      // A real length never reaches the marker value, because a connection's bytes are capped at
      // the 65536-byte buffer.
      if (length == kMarker) return out;
      std::string bytes(length, '\0');
      if (!read_exact(bytes.data(), length)) throw std::runtime_error("the listener did not report");
      out.push_back(std::move(bytes));
    }
  }

 private:
  static constexpr std::uint32_t kMarker = 0xffffffffu;

  // One deadline, kPatience from the call, covers all chunks; timeout, a poll error, end of file
  // and a read error all give false.
  bool read_exact(void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd p{reports_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(reports_, out, size);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The child: system calls only (it was forked from a process with threads).
  [[noreturn]] static void serve(const UnixAddress& address, int reports, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A failed write ends the child with status 2, and the parent then sees its reads fail.
    auto send = [reports](const void* data, std::size_t size) {
      const auto* bytes = static_cast<const char*>(data);
      while (size > 0) {
        const ssize_t n = ::write(reports, bytes, size);
        if (n <= 0) ::_exit(2);
        bytes += n;
        size -= static_cast<std::size_t>(n);
      }
    };
    // errno is read before send, which could change it.
    auto failed = [&](char step) {
      const int code = errno;
      const char head[2] = {'E', step};
      send(head, 2);
      send(&code, sizeof code);
      ::_exit(1);
    };
    // Groups must be dropped before the user, because once it runs as nobody the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) failed('u');
    // The socket is non-blocking, so the accept loop below ends as soon as the queue is empty.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) failed('s');
    if (::bind(listener, address.get(), address.length) != 0) failed('b');
    if (::listen(listener, 16) != 0) failed('l');
    send("L", 1);
    // Each connection's bytes are capped at this buffer's 65536 bytes.
    static char received[1 << 16];
    for (;;) {
      pollfd watched[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
      // A failed poll, such as one cut short by a signal, is simply retried.
      if (::poll(watched, 2, -1) < 0) continue;
      // A hangup counts as well, so when the parent closes control, the read below returns 0 and
      // the child exits.
      const bool marking = (watched[1].revents & (POLLIN | POLLHUP)) != 0;
      if (marking) {
        char mark;
        if (::read(control, &mark, 1) != 1) ::_exit(0);
      }
      // Every queued connection, then the marker when asked for one.
      for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) break;
        std::uint32_t length = 0;
        for (;;) {
          pollfd p{peer, POLLIN, 0};
          // A connection is reported once its peer closes, after 3000 ms without data, or when the
          // buffer is full.
          if (::poll(&p, 1, 3000) <= 0) break;
          const ssize_t n = ::read(peer, received + length, sizeof received - length);
          if (n <= 0) break;
          length += static_cast<std::uint32_t>(n);
          if (length == sizeof received) break;
        }
        ::close(peer);
        send(&length, sizeof length);
        send(received, length);
      }
      // The marker goes out only after the queue is empty, so it follows every connection already
      // waiting when the 'M' arrived.
      if (marking) send(&kMarker, sizeof kMarker);
    }
  }

  // The child's pid, which the destructor kills and reaps.
  pid_t pid_ = -1;
  // The read end of the report pipe, which read_exact polls.
  int reports_ = -1;
  int control_ = -1;
  std::string error_;
};

}  // namespace tavrin::testing
