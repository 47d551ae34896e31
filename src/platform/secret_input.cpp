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

// The settings to put back when a signal ends the process while echo is off. Written only
// while the handlers are not installed; read by the handlers.
struct termios g_saved_settings;
volatile sig_atomic_t g_saved_fd = -1;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_resend(int signal_number) {
  if (g_saved_fd >= 0) ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_settings);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo stays off only inside one of these; the old handlers come back when it ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &g_saved_settings) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_and_resend;
    ::sigemptyset(&action.sa_mask);
    g_saved_fd = fd;
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &action, &previous_[i]);
    }
    struct termios quiet = g_saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_settings);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  void restore_handlers() {
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    }
    g_saved_fd = -1;
  }
  int fd_;
  bool active_ = false;
  struct sigaction previous_[std::size(kRestoringSignals)] {};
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
    if (c == '\n') break;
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

Result<std::optional<SecretText>> SecretPrompt::ask(std::string_view question) {
  say(question);
  Result<std::optional<SecretText>> answer;
  {
    EchoOff quiet(read_fd_);
    answer = read_secret_line(read_fd_);
  }
  say("\n");
  return answer;
}

void SecretPrompt::say(std::string_view text) { write_fully(write_fd_, text); }

}  // namespace tavrin::platform
