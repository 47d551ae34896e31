#include "platform/secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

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

// Signals that end the process: the terminal is put back first.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that stop it (Ctrl-Z, a read or a change of the terminal from the background):
// the terminal is put back while it is stopped, and echo goes off again when it goes on.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// tcsetattr, again when a signal cut it short (a stop from the background, say).
int set_settings(int fd, int when, const struct termios& settings) {
  int result = 0;
  do {
    result = ::tcsetattr(fd, when, &settings);
  } while (result != 0 && errno == EINTR);
  return result;
}

void restore_and_resend(int signal_number) {
  if (g_saved_fd >= 0) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_settings);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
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
    install(kRestoringSignals, restore_and_resend, 0, previous_restoring_);
    install(kStoppingSignals, stop_with_terminal_restored, 0, previous_stopping_);
    const int continuing[] = {SIGCONT};
    install(continuing, on_continue, 0, &previous_continue_);
    // TCSAFLUSH drops what is waiting to be read: typed before the question, it is no answer.
    active_ = set_settings(fd, TCSAFLUSH, g_quiet_settings) == 0;
    if (!active_) {
      error_ = errno;
      restore_handlers();
      return;
    }
    // tcsetattr succeeds when any one change took: make sure that echo is among them.
    struct termios now {};
    const bool read_back = ::tcgetattr(fd, &now) == 0;
    if (!read_back || (now.c_lflag & ECHO) != 0) {
      error_ = read_back ? ENOTSUP : errno;
      set_settings(fd_, TCSANOW, g_saved_settings);
      restore_handlers();
      active_ = false;
    }
  }
  ~EchoOff() {
    if (!active_) return;
    set_settings(fd_, TCSANOW, g_saved_settings);
    restore_handlers();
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
  template <std::size_t N>
  static void install(const int (&signals)[N], void (*handler)(int), int flags, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    ::sigemptyset(&action.sa_mask);
    // One handler at a time touches the terminal.
    for (int s : kRestoringSignals) ::sigaddset(&action.sa_mask, s);
    for (int s : kStoppingSignals) ::sigaddset(&action.sa_mask, s);
    ::sigaddset(&action.sa_mask, SIGCONT);
    for (std::size_t i = 0; i < N; ++i) ::sigaction(signals[i], &action, &previous[i]);
  }
  void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &previous_restoring_[i], nullptr);
    }
    for (std::size_t i = 0; i < std::size(kStoppingSignals); ++i) {
      ::sigaction(kStoppingSignals[i], &previous_stopping_[i], nullptr);
    }
    ::sigaction(SIGCONT, &previous_continue_, nullptr);
    g_saved_fd = -1;
  }
  int fd_;
  bool active_ = false;
  int error_ = 0;
  struct sigaction previous_restoring_[std::size(kRestoringSignals)] {};
  struct sigaction previous_stopping_[std::size(kStoppingSignals)] {};
  struct sigaction previous_continue_ {};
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
