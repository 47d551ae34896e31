/*
 * Tests the walk over top-level X11 windows and the close requests sent to them, using helper
 * clients started by the x11_window fixture. Each visited window reports its owner's process id,
 * and the callback's return value decides whether the walk goes on. Cases are skipped when no X
 * display is available.
 */
#include "platform/top_level_windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "fixtures/x11_window.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

// Counts windows per owning process id over one full walk, returning true to keep visiting.
std::map<std::uint32_t, int> windows_per_process() {
  std::map<std::uint32_t, int> count;
  enum_top_level_windows([&](const TopLevelWindow& window) {
    ++count[window.process_id()];
    return true;
  });
  return count;
}

class TopLevelWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_x_display()) GTEST_SKIP() << "no X display (the suite runs under xvfb-run)";
  }
};

TEST_F(TopLevelWindows, FindsMappedAndHiddenWindowsOfAProcessAndClosesThem) {
  auto client = testing::start_x11_window({"--windows", "2", "--hidden", "1"});
  // Two shown windows and one hidden window give 3, so hidden windows are visited too.
  EXPECT_EQ(windows_per_process()[client.id()], 3);
  int accepted = 0;
  enum_top_level_windows([&](const TopLevelWindow& window) {
    if (window.process_id() == client.id() && window.post_close_request()) ++accepted;
    return true;
  });
  EXPECT_EQ(accepted, 3);
  // Exit code 0 shows the client received every request.
  EXPECT_EQ(testing::wait_for_exit(client), 0);  // every window got its request
}

TEST_F(TopLevelWindows, WindowThatTakesNoCloseRequestRefusesIt) {
  auto client = testing::start_x11_window({"--windows", "1", "--no-close-protocol"});
  bool any = false;
  enum_top_level_windows([&](const TopLevelWindow& window) {
    if (window.process_id() == client.id()) any = any || window.post_close_request();
    return true;
  });
  EXPECT_FALSE(any);
  // The client is expected to be still running after 200 ms, having ignored the request.
  EXPECT_EQ(testing::wait_for_exit(client, 200ms), -1);
  ASSERT_TRUE(client.terminate());
}

TEST_F(TopLevelWindows, WindowGoneDuringTheSearchIsRefusedWithoutHarm) {
  auto client = testing::start_x11_window({"--windows", "1"});
  const auto id = client.id();
  int visited = 0;
  bool accepted = true;
  enum_top_level_windows([&](const TopLevelWindow& window) {
    if (window.process_id() != id) return true;
    ++visited;
    // The owner dies now: its window is gone before the request is sent, and the X
    // error that follows must neither end this process nor count as delivered.
    EXPECT_TRUE(client.terminate());
    EXPECT_TRUE(client.wait());
    // The server drops the window once it has noticed the closed connection.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The owner id reads 0 once the server has dropped the window. The polling is bounded at 30
    // seconds.
    while (window.process_id() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    accepted = window.post_close_request();
    return true;
  });
  EXPECT_EQ(visited, 1);
  EXPECT_FALSE(accepted);
}

TEST_F(TopLevelWindows, VisitingStopsWhenAskedAndNoDisplayMeansNoWindow) {
  auto client = testing::start_x11_window({"--windows", "2"});
  int visited = 0;
  // The first call returns false (1 < 1), so the walk stops after one window but still reports
  // success.
  EXPECT_TRUE(enum_top_level_windows([&](const TopLevelWindow&) { return ++visited < 1; }));
  EXPECT_EQ(visited, 1);

  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  visited = 0;
  // Without DISPLAY, the walk reports failure and visits nothing.
  EXPECT_FALSE(enum_top_level_windows([&](const TopLevelWindow&) { return ++visited, true; }));
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(visited, 0);
  ASSERT_TRUE(client.terminate());
}

}  // namespace
}  // namespace tavrin::platform
