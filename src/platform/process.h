#pragma once
// Child processes: start, look at, wait for and end them.
//
// A ChildProcess holds a pidfd, so every question and signal reaches the process that
// was started even after its id has been given to another process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {

enum class StdioMode {
  Inherit,  // the program's own standard stream
  Null,     // the null device
  Pipe,     // a pipe whose other end the ChildProcess holds
};

// A prepared process: program, arguments, working directory, standard streams.
struct ProcessCommand {
  // A path, or a bare name looked up through PATH.
  std::filesystem::path program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> args;
  // Empty: the caller's working directory.
  std::optional<std::filesystem::path> working_dir;
  StdioMode stdin_mode = StdioMode::Inherit;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  // Windows' CREATE_NO_WINDOW; a process here has no console to hide, so it has no effect.
  bool no_window = false;
  // A session of its own: a hang-up or interrupt that the terminal sends to this program
  // does not reach the child, so it can outlive this program.
  bool new_session = false;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releases the handles; never stops the process. A process still running is reaped
  // later, when it has ended, so that it leaves no zombie behind.
  ~ChildProcess();

  // The process id (what the process's windows name as their owner).
  std::uint32_t id() const { return pid_; }

  // Without waiting: the exit code once the process has ended, nothing while it runs.
  // A process killed by signal N reports 128 + N.
  Result<std::optional<int>> try_wait();
  // Waits for the process to end and gives its exit code.
  Result<int> wait();
  // Ends the process at once (SIGKILL). A process that has already ended counts as ended.
  Result<void> terminate();

  // The parent's ends of the pipes asked for; empty when none was asked for or taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

 private:
  friend Result<ChildProcess> spawn_process(const ProcessCommand& command);
  ChildProcess(std::uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  std::optional<int> exit_code_;  // set once the process has been reaped
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the process without waiting for it. Failures give the system's error text.
Result<ChildProcess> spawn_process(const ProcessCommand& command);

struct ProcessOutput {
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Starts the process in a session of its own and lets go of it at once: nothing waits
// for it, and it keeps running after this program ends. Failures give the system's text.
Result<void> start_detached(ProcessCommand command);

// The executable search of a bare program name: the first directory of `search_path`
// (a PATH value; an empty entry is the working directory; none: "/bin:/usr/bin") that
// holds a regular file of that name which may be executed. A Windows program name
// ending in ".exe" is looked for under that name first and then without ".exe", so that
// the Linux build of the same program answers. Nothing when none is found.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& search_path);

// Runs the process to its end with standard input empty and standard output and error
// captured (the command's stdio modes are replaced). No time limit.
Result<ProcessOutput> run_process_to_end(ProcessCommand command);

}  // namespace tavrin::platform
