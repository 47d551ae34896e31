#include "platform/secret_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/secret_input_seam.h"

namespace tavrin::platform {
namespace {

// The terminal's settings from before echo went off, and the quiet ones put in their place.
// Written only while the handlers are not installed; read by the handlers.
struct termios g_saved_settings;
struct termios g_quiet_settings;
volatile sig_atomic_t g_saved_fd = -1;
// Set by a stop, or by the continue that ends one, while echo is off: what was typed of the
// answer so far is no longer whole.
volatile sig_atomic_t g_stopped = 0;

// Signals whose default action ends the process (terminate, or dump core) and that a
// handler can catch: while echo is off, the terminal is put back first. SIGPOLL is SIGIO.
// The real-time signals, SIGRTMIN to SIGRTMAX, end it too; glibc knows their range only at
// run time (it keeps the first few for itself).
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGSYS,
};
// Signals that stop it (Ctrl-Z, a read or a change of the terminal from the background):
// the terminal is put back while it is stopped, and echo goes off again when it goes on.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Every signal the guard may catch. Each of its handlers runs with all of them blocked, so
// that one at a time touches the terminal.
sigset_t guarded_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : kEndingSignals) ::sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ::sigaddset(&set, s);
  for (int s : kStoppingSignals) ::sigaddset(&set, s);
  ::sigaddset(&set, SIGCONT);
  return set;
}

// tcsetattr, again when a signal cut it short (a stop from the background, say).
int set_settings(int fd, int when, const struct termios& settings) {
  int result = 0;
  do {
    result = ::tcsetattr(fd, when, &settings);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Gives the terminal its settings back, then ends the process as the signal's default
// action would, so that its parent sees which signal ended it. Only async-signal-safe calls.
void restore_and_end(int signal_number) {
  const int fd = g_saved_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_settings);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  ::sigemptyset(&by_default.sa_mask);
  ::sigaction(signal_number, &by_default, nullptr);
  // Blocked while its handler runs: it waits until unblocked, then ends the process here.
  ::raise(signal_number);
  sigset_t only_this;
  ::sigemptyset(&only_this);
  ::sigaddset(&only_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
}

// Turns echo off again if this process has the terminal: the shell that stopped it put its
// own settings back, and `fg` does not bring ours. Only async-signal-safe calls.
void quiet_again() {
  const int fd = g_saved_fd;
  if (fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp()) ::tcsetattr(fd, TCSANOW, &g_quiet_settings);
}

// The stop itself runs here, with the default action, between giving the terminal back and
// taking echo away again. The handler is installed without SA_RESTART: a read that it cut
// short ends with EINTR, and the reader, seeing g_stopped, drops the answer begun.
void stop_with_terminal_restored(int signal_number) {
  const int saved_errno = errno;
  g_stopped = 1;
  const int fd = g_saved_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_settings);
  struct sigaction ours {};
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  ::sigemptyset(&by_default.sa_mask);
  ::sigaction(signal_number, &by_default, &ours);
  sigset_t only_this;
  sigset_t before;
  ::sigemptyset(&only_this);
  ::sigaddset(&only_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only_this, &before);
  ::raise(signal_number);  // stopped here until SIGCONT (at once when nothing may stop it)
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(signal_number, &ours, nullptr);
  quiet_again();
  errno = saved_errno;
}

// A stop that this process does not see coming (SIGSTOP) ends with SIGCONT too.
void on_continue(int) {
  const int saved_errno = errno;
  g_stopped = 1;
  quiet_again();
  errno = saved_errno;
}

// Echo stays off only inside one of these; the old handlers come back when it ends. When
// echo cannot be turned off, nothing is changed and active() is false.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &g_saved_settings) != 0) {
      error_ = errno;
      return;
    }
    g_quiet_settings = g_saved_settings;
    g_quiet_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_saved_fd = fd;
    g_stopped = 0;
    install_handlers();
    // TCSAFLUSH drops what is waiting to be read: typed before the question, it is no answer.
    active_ = set_settings(fd, TCSAFLUSH, g_quiet_settings) == 0;
    if (!active_) {
      error_ = errno;
      end(false);
      return;
    }
    // tcsetattr succeeds when any one change took: make sure that echo is among them.
    struct termios now {};
    const bool read_back = ::tcgetattr(fd, &now) == 0;
    if (!read_back || (now.c_lflag & ECHO) != 0) {
      error_ = read_back ? ENOTSUP : errno;
      end(true);
      active_ = false;
    }
  }
  ~EchoOff() {
    if (active_) end(true);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }
  // Why echo could not be turned off.
  int error() const { return error_; }

  // Drops what is waiting to be read: the rest of a line that a stop cut in two.
  void drop_waiting_input() {
    while (::tcflush(fd_, TCIFLUSH) != 0 && errno == EINTR) {
    }
  }

 private:
  struct Installed {
    int signal;
    struct sigaction previous;
  };

  void install_handlers() {
    struct sigaction action {};
    action.sa_mask = guarded_signals();
    std::vector<int> ending(std::begin(kEndingSignals), std::end(kEndingSignals));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ending.push_back(s);
    // Only where the signal would end or stop the process: an ignored one (nohup's SIGHUP, a
    // SIGTSTP that a program without job control ignores) stays ignored, and a handler
    // installed by someone else (a sanitizer's) stays theirs.
    action.sa_handler = restore_and_end;
    for (int s : ending) {
      if (at_default(s)) install(s, action);
    }
    action.sa_handler = stop_with_terminal_restored;
    for (int s : kStoppingSignals) {
      if (at_default(s)) install(s, action);
    }
    action.sa_handler = on_continue;
    install(SIGCONT, action);
  }
  static bool at_default(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_DFL;
  }
  void install(int signal_number, const struct sigaction& action) {
    Installed installed{signal_number, {}};
    if (::sigaction(signal_number, &action, &installed.previous) == 0) installed_.push_back(installed);
  }

  // Puts the old handlers back, then (when `give_settings_back`) the terminal's settings,
  // with every guarded signal blocked meanwhile. Were the settings given back first, a
  // continue landing before the handlers went would turn echo off again for good. A signal
  // that lands meanwhile waits and is then delivered with its old disposition: a stop now
  // stops with the settings given back. Blocked, SIGTTOU does not stop the change of
  // settings from the background either, as it does not in the handlers.
  void end(bool give_settings_back) {
    const sigset_t guarded = guarded_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &guarded, &before);
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
      ::sigaction(it->signal, &it->previous, nullptr);
    }
    installed_.clear();
    g_saved_fd = -1;
    if (give_settings_back) {
      set_settings(fd_, TCSANOW, g_saved_settings);
#if TAVRIN_TEST_SEAMS
      prompt_seam::signal_after_settings_back();
#endif
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  int fd_;
  bool active_ = false;
  int error_ = 0;
  std::vector<Installed> installed_;
};

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A line as read_secret_line gives it, or a stop that cut it off.
struct LineRead {
  std::optional<SecretText> line;
  bool cut_off = false;
};

// Whether a last line needs its line feed to count.
enum class LastLine {
  counts,   // a file's last line often has none
  dropped,  // at a terminal only Enter ends an answer: Ctrl-D hands read() what was typed so far
};

// One line from `fd`, as read_secret_line describes, but for `last`; `cut_off` (when given)
// is looked at before every byte: once it is set, the line read so far is dropped.
Result<LineRead> read_line(int fd, ByteOrderMark mark, LastLine last, const volatile sig_atomic_t* cut_off) {
  std::string line;
  line.reserve(256);
  struct WipeLine {
    std::string& text;
    ~WipeLine() { wipe_string(text); }
  } wipe_line{line};
  bool any = false;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  bool at_start = mark == ByteOrderMark::skipped;
  for (;;) {
    if (cut_off != nullptr && *cut_off) return LineRead{std::nullopt, true};
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) {
      if (!any || last == LastLine::dropped) return LineRead{};  // wiped on the way out
      break;
    }
    any = true;
    if (c == '\n') {
      // A file saved on Windows ends its lines with CR LF: the CR belongs to the line end.
      if (!line.empty() && line.back() == '\r') {
        line.back() = '\0';
        line.pop_back();
      }
      break;
    }
    if (line.size() >= kSecretLineLimit) return fail(std::string("The line is too long."));
    append_secret(line, std::string_view(&c, 1));
    wipe_bytes(&c, 1);
    if (at_start) {
      if (!kByteOrderMark.starts_with(line)) {
        at_start = false;
      } else if (line.size() == kByteOrderMark.size()) {
        line.clear();  // the mark itself, no secret
        at_start = false;
      }
    }
  }
  return LineRead{SecretText(take_secret(line)), false};
}

}  // namespace

Result<std::optional<SecretText>> read_secret_line(int fd, ByteOrderMark mark) {
  auto read = read_line(fd, mark, LastLine::counts, nullptr);
  if (!read) return fail(std::move(read).error());
  return std::move(read->line);
}

std::optional<SecretPrompt> SecretPrompt::for_standard_input() {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty) {
    const int fd = tty.get();
    return SecretPrompt(std::move(tty), fd, fd);
  }
  return SecretPrompt(UniqueFd(), STDIN_FILENO, STDERR_FILENO);
}

SecretPrompt SecretPrompt::on(int read_fd, int write_fd) { return SecretPrompt(UniqueFd(), read_fd, write_fd); }

Result<std::optional<SecretText>> SecretPrompt::ask(std::string_view question, std::string_view after_stop) {
  say(question);
  Result<LineRead> answer;
  {
    EchoOff quiet(read_fd_);
    if (!quiet.active()) {
      say("\n");
      return fail("This terminal cannot hide what is typed (" + os_error_text(quiet.error()) +
                  "), so no secret is asked on it: give it on standard input instead.");
    }
    // A stop that lands between read_line's look at g_stopped and its read leaves that read
    // waiting for a whole line, which is then dropped as well: the owner is asked once more
    // than needed, never left with a part of an answer.
    for (;;) {
      answer = read_line(read_fd_, ByteOrderMark::kept, LastLine::dropped, &g_stopped);
      if (!answer || !answer->cut_off) break;
      // Stopped: what the terminal kept of the line is no whole answer either.
      g_stopped = 0;
      quiet.drop_waiting_input();
      say("\n");
      say(after_stop);
      say("\n");
      say(question);
    }
  }
  say("\n");
  if (!answer) return fail(std::move(answer).error());
  return std::move(answer->line);
}

void SecretPrompt::say(std::string_view text) { write_fully(write_fd_, text); }

}  // namespace tavrin::platform
