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

// Signals that end the process: the terminal is put back first.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that stop it (Ctrl-Z, a read or a change of the terminal from the background):
// the terminal is put back while it is stopped, and echo goes off again when it goes on.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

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
// taking echo away again; the line read so far stays where it is, and the interrupted read
// goes on (SA_RESTART) once echo is off.
void stop_with_terminal_restored(int signal_number) {
  const int saved_errno = errno;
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
    install(kRestoringSignals, restore_and_resend, 0, previous_restoring_);
    install(kStoppingSignals, stop_with_terminal_restored, SA_RESTART, previous_stopping_);
    const int continuing[] = {SIGCONT};
    install(continuing, on_continue, SA_RESTART, &previous_continue_);
    active_ = ::tcsetattr(fd, TCSANOW, &g_quiet_settings) == 0;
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
      ::tcsetattr(fd_, TCSANOW, &g_saved_settings);
      restore_handlers();
      active_ = false;
    }
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_settings);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }
  // Why echo could not be turned off.
  int error() const { return error_; }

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

}  // namespace

Result<std::optional<SecretText>> read_secret_line(int fd) {
  std::string line;
  line.reserve(256);
  struct WipeLine {
    std::string& text;
    ~WipeLine() { wipe_string(text); }
  } wipe_line{line};
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) {
      if (!any) return std::optional<SecretText>();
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
  }
  return std::optional<SecretText>(SecretText(take_secret(line)));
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

Result<std::optional<SecretText>> SecretPrompt::ask(std::string_view question) {
  say(question);
  Result<std::optional<SecretText>> answer;
  {
    EchoOff quiet(read_fd_);
    if (!quiet.active()) {
      say("\n");
      return fail("This terminal cannot hide what is typed (" + os_error_text(quiet.error()) +
                  "), so no secret is asked on it: give it on standard input instead.");
    }
    answer = read_secret_line(read_fd_);
  }
  say("\n");
  return answer;
}

void SecretPrompt::say(std::string_view text) { write_fully(write_fd_, text); }

}  // namespace tavrin::platform
