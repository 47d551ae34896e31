#pragma once
// What the storage tests share: a per-test home, a player and a host application over one
// managed state, and a valid seat.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "records/records.h"
#include "runtime/application_handle.h"
#include "storage/temp_home.h"

namespace tavrin::storage::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

inline records::Seat valid_seat() {
  return records::Seat{
      .format = 1,
      .label = "Living room",
      .address = {100, 64, 0, 7},
      .port = 47989,
      .maxFps = 60,
      .games = {"A", "B"},
      .desktop = "Desktop",
  };
}

// Runs `command` on a thread of its own; when it has not answered within a minute (a command
// that waits on a FIFO never answers; one on a loaded machine may take seconds) the test
// fails and `unblock` is called so that the thread can still end.
template <class Command>
auto answered_in_time(Command command, const std::function<void()>& unblock) {
  std::packaged_task<decltype(command())()> task(std::move(command));
  auto answer = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!in_time) unblock();
  runner.join();
  EXPECT_TRUE(in_time) << "the command waited on what lies under the file's name";
  return answer.get();
}

// Opens and closes the writing end of the FIFO at `path`, so that a reader waiting on it ends.
inline void open_the_writing_end(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The pid of a process that has ended, whose sibling `<stem>.<pid>-<n>.next` in `dir` it leaves
// behind as a save that was killed halfway would.
inline pid_t leave_a_sibling_and_die(const std::filesystem::path& dir, const char* stem, int n) {
  const std::string dir_text = dir.string();
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after a fork: no allocation.
    char name[4096];
    std::snprintf(name, sizeof name, "%s/%s.%d-%d.next", dir_text.c_str(), stem, static_cast<int>(::getpid()), n);
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) (void)::write(fd, "half", 4);
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Leaves `lock` poisoned: its holder fails while holding it.
template <class Lock>
void poison(Lock& lock) {
  try {
    auto held = lock.lock();
    if (held) throw std::runtime_error("the holder failed");
  } catch (const std::runtime_error&) {
  }
}

class StorageTest : public TempHome {
 protected:
  std::shared_ptr<runtime::Runtime> state_ptr = std::make_shared<runtime::Runtime>();
  runtime::Runtime& state = *state_ptr;
  runtime::ApplicationHandle player_app{{"app.tavrin.player"}, state_ptr};
  runtime::ApplicationHandle host_app{{"app.tavrin.host"}, state_ptr};

  std::filesystem::path data_dir() const { return data_home() / "app.tavrin.player"; }
  std::filesystem::path player_file() const { return data_dir() / "player.json"; }
};

}  // namespace tavrin::storage::testing
