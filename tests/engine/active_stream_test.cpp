/*
 * Tests how the recorded stream process is polled and disconnected, and how the windows of a
 * process are asked to close. Each fixture keeps one Runtime whose stream slot sits behind a lock.
 * record() fills that slot with a spawned process, and disconnect() or a direct lock then inspects
 * it. Tests that need windows derive from DisconnectWindows and are skipped when no X display is
 * present.
 */
#include "engine/active_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures/x11_window.h"

namespace tavrin::engine {
namespace {

using namespace std::chrono_literals;
using runtime::ActiveStream;
using runtime::ApplicationHandle;
using runtime::Runtime;

// Runs the script through /bin/sh -c and throws if spawning fails, so a test never goes on without
// a child process.
platform::ChildProcess start(const std::string& script) {
  platform::ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  auto child = platform::spawn_process(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class ActiveStreamTest : public ::testing::Test {
 protected:
  // Both handles share this one Runtime, so a stream stored by record() is the one that
  // disconnect() sees for either application.
  std::shared_ptr<Runtime> state = std::make_shared<Runtime>();
  ApplicationHandle player{{"app.tavrin.player", {}, {}}, state};
  ApplicationHandle host{{"app.tavrin.host", {}, {}}, state};

  // Overwrites whatever the slot held; "Desktop" is the game name used when a test gives none.
  void record(platform::ChildProcess process, std::string game = "Desktop") {
    auto slot = state->stream.lock();
    **slot = ActiveStream{std::move(process), std::move(game)};
  }
  bool recorded() { return (*state->stream.lock())->has_value(); }
  // Throws while the slot's lock is held. The later player disconnect in
  // HostBuildRefusesBeforeTouchingTheLock then reports a poisoned lock.
  void poison_stream_lock() {
    try {
      auto slot = state->stream.lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST_F(ActiveStreamTest, PollReportsRunningClearsEndedAndLeavesEmpty) {
  std::optional<ActiveStream> slot;
  auto empty = poll_active_stream(slot);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  slot = ActiveStream{start("exec sleep 60"), "Chess"};
  auto running = poll_active_stream(slot);
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, "Chess");
  EXPECT_TRUE(slot.has_value());

  // Waiting after terminating makes sure the process has ended before the next poll, so the poll
  // cannot still see it running.
  ASSERT_TRUE(slot->process.terminate());
  ASSERT_TRUE(slot->process.wait());
  auto ended = poll_active_stream(slot);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(poll_active_stream(slot)->has_value());  // no process left to ask
}

TEST_F(ActiveStreamTest, DisconnectWithoutAStreamOrAfterItEnded) {
  EXPECT_TRUE(disconnect(player, *state));
  auto ended = start("exit 0");
  ASSERT_TRUE(ended.wait());  // ended by itself; the slot still holds it
  record(std::move(ended));
  EXPECT_TRUE(disconnect(player, *state));
  EXPECT_FALSE(recorded());
}

TEST_F(ActiveStreamTest, HostBuildRefusesBeforeTouchingTheLock) {
  poison_stream_lock();
  // The host is refused with its own message even though the lock is poisoned, which shows the
  // refusal happens before any locking.
  auto refused = disconnect(host, *state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This action is unavailable in this application.");
  auto poisoned = disconnect(player, *state);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

class DisconnectWindows : public ActiveStreamTest {
 protected:
  void SetUp() override {
    if (!testing::have_x_display()) GTEST_SKIP() << "no X display (the suite runs under xvfb-run)";
  }
};

TEST_F(DisconnectWindows, StreamWithoutWindowsIsAskedToCloseItself) {
  record(testing::start_x11_window({"--windows", "0"}));
  auto outcome = disconnect(player, *state);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Close the stream or press Ctrl+Alt+Shift+Q.");
  EXPECT_TRUE(recorded());
  // Ends the windowless helper so it does not outlive the test.
  ASSERT_TRUE((*state->stream.lock())->value().process.terminate());
}

TEST_F(DisconnectWindows, EveryWindowOfTheStreamIsAskedAndNoOtherProcesssWindow) {
  auto bystander = testing::start_x11_window({"--windows", "1"});
  // Two requests for each of its windows, hidden one included, before it exits.
  record(testing::start_x11_window({"--windows", "2", "--hidden", "1", "--rounds", "2"}), "Chess");

  EXPECT_TRUE(disconnect(player, *state));
  EXPECT_TRUE(recorded());  // posting does not wait, and the slot is not cleared here
  EXPECT_TRUE(disconnect(player, *state));  // asks again

  int exit_code = -1;
  {
    auto slot = state->stream.lock();
    exit_code = testing::wait_for_exit((*slot)->value().process);
  }
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(disconnect(player, *state));  // finds it ended and clears the slot
  EXPECT_FALSE(recorded());

  // A result of -1 after 100 ms means the bystander was still running and so was never asked to
  // close.
  EXPECT_EQ(testing::wait_for_exit(bystander, 100ms), -1);  // never asked
  ASSERT_TRUE(bystander.terminate());
}

TEST_F(DisconnectWindows, CloseWindowsOfProcessReportsWhetherOneAccepted) {
  auto refusing = testing::start_x11_window({"--windows", "1", "--no-close-protocol"});
  // The window does not offer the close protocol, so no window accepts the request.
  EXPECT_FALSE(close_windows_of_process(refusing.id()).closed);
  EXPECT_FALSE(close_windows_of_process(0).closed);  // windows that name no process
  ASSERT_TRUE(refusing.terminate());
}

}  // namespace
}  // namespace tavrin::engine
