#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "platform/os_error.h"

extern char** environ;

namespace tavrin::platform {
namespace {

// waitid() on a pidfd; glibc 2.36 knows the call but not yet the constant.
constexpr idtype_t kWaitOnPidfd = static_cast<idtype_t>(3);

// glibc 2.36 declares the pidfd calls without C linkage in C++, so they are reached
// through syscall() directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// Reaps without waiting: nothing while the process runs.
Result<std::optional<int>> reap_if_ended(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(kWaitOnPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return std::optional<int>();
      return std::optional<int>(exit_code_of(info));
    }
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

// Processes whose owner let go of them while they still ran. Each is reaped by a later
// sweep once it has ended; the sweep runs whenever a process is started or let go of.
class Orphans {
 public:
  static Orphans& instance() {
    static Orphans* orphans = new Orphans();  // lives until the process ends
    return *orphans;
  }
  void adopt(UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    sweep_locked();
    pidfds_.push_back(std::move(pidfd));
  }
  void sweep() {
    std::lock_guard lock(mutex_);
    sweep_locked();
  }

 private:
  void sweep_locked() {
    std::erase_if(pidfds_, [](const UniqueFd& fd) {
      auto state = reap_if_ended(fd.get());
      return !state || state->has_value();  // reaped, or nothing left to reap
    });
  }
  std::mutex mutex_;
  std::vector<UniqueFd> pidfds_;
};

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!pidfd_ || exit_code_) return;
  auto state = reap_if_ended(pidfd_.get());
  if (state && !state->has_value()) Orphans::instance().adopt(std::move(pidfd_));
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  auto state = reap_if_ended(pidfd_.get());
  if (state && state->has_value()) exit_code_ = **state;
  return state;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  for (;;) {
    siginfo_t info{};
    if (::waitid(kWaitOnPidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) {
      exit_code_ = exit_code_of(info);
      return *exit_code_;
    }
    if (errno != EINTR) return fail(last_os_error_text());
  }
}

Result<void> ChildProcess::terminate() {
  if (exit_code_) return {};
  if (signal_pidfd(pidfd_.get(), SIGKILL) == 0 || errno == ESRCH) return {};
  return fail(last_os_error_text());
}

UniqueFd ChildProcess::take_stdin() { return std::move(stdin_); }
UniqueFd ChildProcess::take_stdout() { return std::move(stdout_); }
UniqueFd ChildProcess::take_stderr() { return std::move(stderr_); }

Result<ChildProcess> spawn_process(const ProcessCommand& command) {
  Orphans::instance().sweep();

  SpawnSettings settings;
  std::array<UniqueFd, 3> parent_ends;
  std::array<UniqueFd, 3> child_ends;
  const std::array<StdioMode, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null:
        ::posix_spawn_file_actions_addopen(settings.actions(), fd, "/dev/null", O_RDWR, 0);
        break;
      case StdioMode::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
        // Standard input: the child reads, the parent writes; the others the other way.
        const int child = fd == 0 ? ends[0] : ends[1];
        const int parent = fd == 0 ? ends[1] : ends[0];
        child_ends[fd].reset(child);
        parent_ends[fd].reset(parent);
        ::posix_spawn_file_actions_adddup2(settings.actions(), child, fd);
        break;
      }
    }
  }
  // Only the three standard streams reach the child, whatever the rest of the process
  // (or a library in it) opened without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(settings.actions(), 3);
  if (command.working_dir)
    ::posix_spawn_file_actions_addchdir_np(settings.actions(), command.working_dir->c_str());

  // The child starts with no blocked signals and default dispositions (a parent that
  // ignores SIGPIPE must not hand that on).
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(settings.attributes(), &none);
  ::posix_spawnattr_setsigdefault(settings.attributes(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(settings.attributes(), flags);

  std::vector<std::string> strings;
  strings.reserve(command.args.size() + 1);
  strings.push_back(command.program.string());
  strings.insert(strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, strings[0].c_str(), settings.actions(), settings.attributes(),
                                   argv.data(), environ);
  if (error != 0) return fail(os_error_text(error));

  // The child is ours and not yet reaped, so its id cannot have been reused here.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const std::string text = last_os_error_text();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(text);
  }
  ChildProcess child(static_cast<std::uint32_t>(pid), std::move(pidfd));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Result<void> start_detached(ProcessCommand command) {
  command.new_session = true;
  auto child = spawn_process(command);
  if (!child) return fail(std::move(child).error());
  // Dropping the handle lets go of the process; it is reaped once it ends.
  return {};
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> names{name};
  constexpr std::string_view kWindowsSuffix = ".exe";
  if (name.size() > kWindowsSuffix.size() && name.ends_with(kWindowsSuffix))
    names.push_back(name.substr(0, name.size() - kWindowsSuffix.size()));

  const std::string_view directories = search_path ? std::string_view(*search_path) : "/bin:/usr/bin";
  for (std::string_view candidate : names) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = std::min(directories.find(':', start), directories.size());
      const std::string_view directory = directories.substr(start, end - start);
      std::filesystem::path path = directory.empty() ? std::filesystem::path(".") : std::filesystem::path(directory);
      path /= candidate;
      std::error_code error;
      if (std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0) return path;
      if (end == directories.size()) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

Result<ProcessOutput> run_process_to_end(ProcessCommand command) {
  command.stdin_mode = StdioMode::Null;
  command.stdout_mode = StdioMode::Pipe;
  command.stderr_mode = StdioMode::Pipe;
  auto child = spawn_process(command);
  if (!child) return fail(std::move(child).error());

  ProcessOutput output;
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  // Both pipes are drained together so that a child filling one of them never blocks.
  while (out || err) {
    std::array<pollfd, 2> watched{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out : err;
      std::string& sink = i == 0 ? output.standard_output : output.standard_error;
      char buffer[16384];
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(last_os_error_text());
      }
    }
  }
  auto code = child->wait();
  if (!code) return fail(std::move(code).error());
  output.exit_code = *code;
  return output;
}

}  // namespace tavrin::platform
