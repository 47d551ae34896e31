// Start-up of the desktop window: time from process start to the page's first paint, and
// the resident memory of the whole process tree (the web view's helper processes
// included) once the page is up. Beside it, the raw baseline: a bare WebKitGTK window with
// the toolkit's defaults showing a small static page, measured the same way.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/bench_window_start [rounds]
//
// Needs a test tree (TAVRIN_TEST_SEAMS=ON): the figure is read from the page through the
// test-only script socket. Prints its figures; checks nothing.
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The page's first paint as milliseconds since the epoch, or 0 while it has not painted.
constexpr const char* kFirstPaintScript =
    "const paints = performance.getEntriesByType('paint');"
    "const first = paints.find((e) => e.name === 'first-contentful-paint') || paints[0];"
    "return first ? performance.timeOrigin + first.startTime : 0;";

// Wall-clock milliseconds since the epoch, the same base as the page's `performance.timeOrigin +
// startTime`, so a paint time read from another process can be subtracted from a start time taken
// here.
double now_epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the raw baseline (this program started with --probe) ----

int run_probe() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // A small static page that paints text at once (the UI's own page draws only once its
  // script has run, which needs the bridge).
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>Tavrin</title><p>Tavrin</p>", nullptr);
  gtk_widget_show_all(window);
  // Every 20 ms the page is asked for its first paint; returning G_SOURCE_CONTINUE keeps asking
  // for the rest of the process's life, since the parent ends it with SIGKILL rather than waiting
  // for an exit.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(data), kFirstPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                   nullptr);
          // A failed script call yields null and is ignored; the next tick tries again.
          if (value == nullptr) return;
          const double painted = jsc_value_to_double(value);
          g_object_unref(value);
          // Static so that only the first positive answer is printed: the parent reads exactly one
          // line from the pipe, and later ticks still return values above zero.
          static bool told = false;
          if (painted > 0 && !told) {
            told = true;
            std::printf("%.3f\n", painted);
            std::fflush(stdout);
          }
        },
        nullptr);
    return G_SOURCE_CONTINUE;
  }, view);
  // Runs until killed by settle_and_measure; the return below is not reached in a measured run.
  gtk_main();
  return 0;
}

// ---- measuring a process tree ----

std::map<pid_t, pid_t> parents() {
  // Maps every live pid to its parent pid, read from the fourth field of /proc/<pid>/stat.
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries that are not processes, such as "self" or "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // found and the two characters ") " after it are skipped, leaving "state ppid ...".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    out[std::stoi(name)] = parent;
  }
  return out;
}

// Breadth-first over one snapshot of /proc: the vector grows while it is walked, and indexing
// rather than iterators keeps that valid. Each child is appended when its parent's turn comes, so
// grandchildren follow. Processes started after the snapshot are not counted.
std::vector<pid_t> tree_of(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Sums a "<Field>: <kB> kB" line of smaps_rollup over the tree, in MB.
double tree_memory_mb(pid_t root, const std::string& field) {
  double kb = 0;
  for (pid_t pid : tree_of(root)) {
    // A process that has exited meanwhile gives an unreadable file and adds nothing.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      // Matching "Pss:" with its colon keeps "Pss_Anon:" and the like out. atof stops at " kB", so
      // "Rss:   2048 kB" adds 2048.
      if (line.starts_with(field + ":")) kb += std::atof(line.c_str() + field.size() + 1);
    }
  }
  return kb / 1024.0;
}

// Sends "eval\n" followed by the script over the test script socket and returns everything the
// page writes back. The reply is empty when the socket does not exist yet, which the caller treats
// as not painted and retries.
std::string ask_page(const std::string& socket_path, const std::string& script) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most size−1 bytes are copied, so sun_path stays terminated; a
  // longer path is cut short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "eval\n" + script;
    // MSG_NOSIGNAL turns a closed peer into a short send instead of a SIGPIPE that would end the
    // benchmark.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      ::shutdown(fd, SHUT_WR);
      char buffer[1024];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

struct Sample {
  double first_paint_ms = 0;
  double rss_mb = 0;
  double pss_mb = 0;
};

// In the child: sets the variables, points stdout at `out_fd` when one is given, then runs
// `argv[0]` as a path with no PATH search, exiting 127 if exec fails.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Both figures are taken from the same process tree after the wait. Only the root is killed and
// reaped here.
void settle_and_measure(pid_t pid, Sample& sample) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the helper processes finish starting
  sample.rss_mb = tree_memory_mb(pid, "Rss");
  sample.pss_mb = tree_memory_mb(pid, "Pss");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Each round gets its own folder, so the socket path and the data and cache homes start empty.
// `started` is taken before the fork, so the figure includes fork, exec and start-up.
bool measure_ours(const fs::path& program, int round, Sample& sample) {
  const fs::path folder = fs::temp_directory_path() / ("tavrin-bench-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(round));
  fs::create_directories(folder);
  const std::string socket = (folder / "script.sock").string();
  const double started = now_epoch_ms();
  const pid_t pid = start({program.string()},
                          {{"TAVRIN_TEST_SCRIPT_SOCKET", socket},
                           {"TAVRIN_TEST_INSTANCE_TAG", "bench-" + std::to_string(::getpid())},
                           {"XDG_DATA_HOME", (folder / "data").string()},
                           {"XDG_CACHE_HOME", (folder / "cache").string()}},
                          -1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double painted = 0;
  // Polls every 10 ms for up to 30 s. The number is read from after `"value":` in the reply; a
  // reply without it, or with 0, counts as not painted yet.
  while (painted <= 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string reply = ask_page(socket, kFirstPaintScript);
    const auto at = reply.find("\"value\":");
    if (at != std::string::npos) painted = std::atof(reply.c_str() + at + 8);
    if (painted <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Computed even on failure; the return value tells the caller whether it means anything.
  sample.first_paint_ms = painted - started;
  settle_and_measure(pid, sample);
  fs::remove_all(folder);
  return painted > 0;
}

bool measure_baseline(const fs::path& self, int round, Sample& sample) {
  const fs::path folder = fs::temp_directory_path() / ("tavrin-bench-raw-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(round));
  fs::create_directories(folder);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const double started = now_epoch_ms();
  const pid_t pid = start({self.string(), "--probe"},
                          {{"XDG_DATA_HOME", (folder / "data").string()},
                           {"XDG_CACHE_HOME", (folder / "cache").string()}},
                          fds[1]);
  ::close(fds[1]);
  std::string line;
  char c;
  pollfd readable{fds[0], POLLIN, 0};
  while (::poll(&readable, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fds[0]);
  // An empty or cut-off line gives 0 here, which makes the function return false.
  const double painted = std::atof(line.c_str());
  sample.first_paint_ms = painted - started;
  settle_and_measure(pid, sample);
  fs::remove_all(folder);
  return painted > 0;
}

void report(const char* what, std::vector<Sample> samples) {
  // Takes a pointer to a Sample member. For an even count it picks the upper of the two middle
  // values: with 4 samples it takes index 2, the third smallest.
  auto median = [&](auto field) {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("%-34s first paint %7.0f ms   tree RSS %6.0f MB   tree PSS %6.0f MB   (median of %zu)\n", what,
              median(&Sample::first_paint_ms), median(&Sample::rss_mb), median(&Sample::pss_mb), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so the probe child never parses "--probe" as a round count.
  if (argc > 1 && std::string_view(argv[1]) == "--probe") return run_probe();
  // A non-numeric argument gives atoi's 0, raised to 1 round; with no argument, 5 rounds.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: run it under xvfb-run\n");
    return 2;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // This binary is expected in build/bench, so two levels up is the build folder holding
  // src/tavrin and src/tavrin-host.
  const fs::path build = self.parent_path().parent_path();
  std::vector<Sample> ours, raw;
  // Each round measures both programs and then the baseline. The first failure ends the run with
  // status 1 and prints no report.
  for (int round = 0; round < rounds; ++round) {
    for (const char* program : {"tavrin", "tavrin-host"}) {
      Sample sample;
      if (!measure_ours(build / "src" / program, round, sample)) {
        std::fprintf(stderr, "%s did not report its first paint (a test tree with TAVRIN_TEST_SEAMS=ON?)\n", program);
        return 1;
      }
      ours.push_back(sample);
    }
    Sample sample;
    if (!measure_baseline(self, round, sample)) {
      std::fprintf(stderr, "the bare web view did not report its first paint\n");
      return 1;
    }
    raw.push_back(sample);
  }
  report("tavrin / tavrin-host window", ours);
  report("raw: bare WebKitGTK window", raw);
  return 0;
}
