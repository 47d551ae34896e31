/*
 * Tests the process layer: starting programs with spawn_process, run_process_to_end and
 * start_detached; waiting and killing; capturing output; start errors; descriptor inheritance;
 * reaping of released children; and the search of find_executable. Most cases run /bin/sh -c with
 * a short script built by shell(), so each behaviour is driven by a few shell lines.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/stand_in_program.h"
#include "fixtures/temp_dir.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

ProcessCommand shell(std::string script, std::vector<std::string> args = {}) {
  ProcessCommand command;
  command.program = "/bin/sh";
  // The "sh" after the script becomes $0, so the extra arguments land in $1 onward and "$@" sees
  // exactly them.
  command.args = {"-c", std::move(script), "sh"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

TEST(Process, ExitCodesOfEndedKilledAndRunningProcesses) {
  auto three = spawn_process(shell("exit 3"));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three->wait(), 3);
  // try_wait yields a result holding an optional code. After wait, the code is kept, so both
  // layers are filled.
  EXPECT_EQ(**three->try_wait(), 3);  // known from now on, without asking again
  EXPECT_TRUE(three->terminate());    // an ended process counts as ended

  // exec replaces the shell, so the child's pid is the sleep itself and the kill reaches it.
  auto sleeper = spawn_process(shell("exec sleep 60"));
  ASSERT_TRUE(sleeper);
  const auto before = std::chrono::steady_clock::now();
  auto running = sleeper->try_wait();
  // The bound is generous: a try_wait that blocked would take the full 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // looks without waiting for the minute
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper->terminate());
  // A killed process reports 128 plus the signal number, as a shell does: 128 + 9 = 137.
  EXPECT_EQ(*sleeper->wait(), 128 + SIGKILL);
}

TEST(Process, ArgumentsWorkingDirectoryAndCapturedOutput) {
  testing::TempDir folder;
  // The arguments hold a space, an empty string, a quote, a dollar sign and a leading dash. printf
  // wraps each one in angle brackets, so any splitting, dropping or expansion would show. pwd
  // prints the working folder first.
  auto command = shell("pwd; printf '<%s>' \"$@\"; printf 'to stderr' >&2; exit 4",
                       {"two words", "", "quote\"d", "$HOME", "-x"});
  command.working_dir = folder.path();
  auto output = run_process_to_end(command);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->exit_code, 4);
  EXPECT_EQ(output->standard_output,
            folder.path().string() + "\n<two words><><quote\"d><$HOME><-x>");
  EXPECT_EQ(output->standard_error, "to stderr");
}

// If only one pipe were drained, the child would block once the other pipe's buffer filled. The
// sizes show both were read: two megabytes on stdout and one on stderr.
TEST(Process, CapturesLargeOutputOnBothStreamsWithoutStalling) {
  auto output = run_process_to_end(shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; "
                                         "head -c 1000000 /dev/zero"));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->standard_output.size(), 2000000u);
  EXPECT_EQ(output->standard_error.size(), 1000000u);
}

TEST(Process, StartFailuresGiveTheSystemsText) {
  ProcessCommand missing;
  missing.program = "/nonexistent/program";
  auto started = spawn_process(missing);
  ASSERT_FALSE(started);
  // The text is the system's message for ENOENT, followed by its number.
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");

  auto bad_dir = shell("exit 0");
  bad_dir.working_dir = "/nonexistent/folder";
  EXPECT_FALSE(spawn_process(bad_dir));

  ProcessCommand by_name;  // bare names are looked up through PATH
  by_name.program = "true";
  auto found = run_process_to_end(by_name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exit_code, 0);
}

TEST(Process, NullStreamsAndNoInheritedDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // At least 3, so the descriptor is not one of the standard streams.
  ASSERT_GE(leaky, 3);
  // Exit 9 would mean the number is open in the child. Otherwise `read` fails on the null stdin
  // with status 1.
  auto command = shell("test -e /proc/self/fd/" + std::to_string(leaky) + " && exit 9; read line; exit $?");
  command.stdin_mode = StdioMode::Null;
  command.stdout_mode = StdioMode::Null;
  command.stderr_mode = StdioMode::Null;
  auto child = spawn_process(command);
  ::close(leaky);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->wait(), 1);  // `read` met the end of the null device
}

TEST(Process, ProcessLetGoOfKeepsRunningAndLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto child = spawn_process(shell("sleep 0.2"));
    ASSERT_TRUE(child);
    // The id is kept because the handle is destroyed at the closing brace.
    pid = static_cast<pid_t>(child->id());
  }  // the handle goes; the process does not
  // Signal 0 only checks that the pid still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Once it has ended, a later start reaps it: its id then names no process of ours.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A zombie still answers kill(pid, 0), so the pid vanishing shows that a later spawn reaped it.
  // The loop is bounded at 30 seconds.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    ProcessCommand nothing;
    nothing.program = "/bin/true";
    ASSERT_TRUE(spawn_process(nothing));
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, ADetachedStartRunsOnInASessionOfItsOwn) {
  testing::TempDir folder;
  const auto report = folder.path() / "report";
  ProcessCommand command = shell(testing::lingering_body(report));
  command.working_dir = folder.path();
  ASSERT_TRUE(start_detached(command));

  auto started = testing::wait_for_report(report);
  ASSERT_TRUE(started);
  const pid_t pid = started->pid;
  EXPECT_EQ(started->working_dir, folder.path());
  EXPECT_TRUE(testing::process_runs(pid));
  // A session id equal to the pid means the child leads a new session.
  EXPECT_EQ(::getsid(pid), pid);
  ::kill(pid, SIGKILL);

  ProcessCommand missing;
  missing.program = folder.path() / "missing";
  auto failed = start_detached(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST(Process, TheExecutableSearch) {
  testing::TempDir root;
  const auto a = root.path() / "a", b = root.path() / "b";
  // This folder is named like the program and must be passed over.
  std::filesystem::create_directories(a / "tool.exe");  // a folder named like the program
  std::filesystem::create_directories(b);
  auto make = [](const std::filesystem::path& path, std::filesystem::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, perms);
  };
  make(a / "tool", std::filesystem::perms(0644));  // may not be run
  make(b / "tool", std::filesystem::perms(0755));
  const std::string path = a.string() + ":" + b.string();

  // With no file named tool.exe, the name without ".exe" is tried.
  EXPECT_EQ(find_executable("tool.exe", path), b / "tool");  // the Linux name answers
  EXPECT_EQ(find_executable("tool", path), b / "tool");
  make(b / "tool.exe", std::filesystem::perms(0755));
  // Once b/tool.exe exists, the exact name wins.
  EXPECT_EQ(find_executable("tool.exe", path), b / "tool.exe");  // the name as given first
  EXPECT_EQ(find_executable("tool.ex", path), std::nullopt);
  // Removing ".exe" from ".exe" leaves no name to find.
  EXPECT_EQ(find_executable(".exe", path), std::nullopt);
  EXPECT_EQ(find_executable("b/tool", root.path().string()), std::nullopt);  // names only
  EXPECT_EQ(find_executable("", path), std::nullopt);
  EXPECT_EQ(find_executable("sh", std::nullopt), std::filesystem::path("/bin/sh"));
}

}  // namespace
}  // namespace tavrin::platform
