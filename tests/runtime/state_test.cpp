/*
 * Runtime holds the shared locks the commands coordinate through. player_lock and stream are
 * blocking locks, with stream guarding an optional. connect, engine_setup and tunnel are
 * asynchronous, and tunnel guards a slot owning a TunnelResource. The tests cover the empty
 * starting state, dropping replaced tunnels, a status poll that only tries the tunnel, and
 * deadlock-free concurrent use in the stated lock order. ApplicationHandle copies share one
 * Runtime, its role checks match the identifier exactly, and its data folder comes from
 * XDG_DATA_HOME or a pinned path.
 */
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/application_handle.h"
#include "runtime/spawn.h"
#include "runtime/timers.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Counts its own destructions through a shared atomic, so tests can see exactly when the slot
// drops a tunnel.
struct CountedTunnel : TunnelResource {
  explicit CountedTunnel(std::atomic<int>& closed) : closed(closed) {}
  ~CountedTunnel() override { ++closed; }
  std::atomic<int>& closed;
};

TEST(Runtime, StartsEmptyAndFree) {
  Runtime state;
  EXPECT_TRUE(state.player_lock.lock());
  auto stream = state.stream.lock();
  ASSERT_TRUE(stream);
  // The stream lock guards an optional that is empty at start.
  EXPECT_FALSE((*stream)->has_value());
  EXPECT_TRUE(state.connect.try_lock());
  EXPECT_TRUE(state.engine_setup.try_lock());
  auto tunnel = state.tunnel.try_lock();
  ASSERT_TRUE(tunnel);
  // The tunnel slot starts as a null pointer.
  EXPECT_EQ(**tunnel, nullptr);
}

TEST(Runtime, ReplacingOrClearingTheTunnelSlotDropsTheOldTunnel) {
  Runtime state;
  std::atomic<int> closed{0};
  auto slot = state.tunnel.try_lock();
  **slot = std::make_unique<CountedTunnel>(closed);
  **slot = std::make_unique<CountedTunnel>(closed);
  EXPECT_EQ(closed, 1);
  (*slot)->reset();
  EXPECT_EQ(closed, 2);
}

// The status poll of the player's UI takes both blocking locks on its own thread and
// only tries the tunnel: while another command holds the tunnel it goes on at once.
TEST(Runtime, StatusPollNeverWaitsForTheTunnel) {
  Runtime state;
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  auto setup = spawn_task([&]() -> asio::awaitable<void> {
    // The setup task takes connect, then tunnel, and keeps both until the release promise is
    // fulfilled.
    auto connect = co_await state.connect.lock();
    auto tunnel = co_await state.tunnel.lock();
    holding.set_value();
    while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
  });
  holding.get_future().wait();
  {
    auto player = state.player_lock.lock();
    auto stream = state.stream.lock();
    ASSERT_TRUE(player && stream);
    EXPECT_FALSE(state.tunnel.try_lock());  // busy: left for a later poll
  }
  release.set_value();
  EXPECT_TRUE(setup.join_blocking());
  // The setup task has finished and its guards are gone, so the tunnel is free again.
  EXPECT_TRUE(state.tunnel.try_lock());
}

// Commands of every kind at once, each taking its locks in the documented order:
// nothing deadlocks, and what each lock guards is never entered twice at once.
TEST(Runtime, LockOrderHoldsUnderConcurrency) {
  Runtime state;
  std::atomic<int> in_connect{0}, in_engine{0}, in_tunnel{0}, in_player{0}, in_stream{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> tunnels_closed{0};
  // enter flags an overlap if anyone was already inside the section; leave undoes the count.
  auto enter = [&](std::atomic<int>& inside) {
    if (inside.fetch_add(1) != 0) overlap = true;
  };
  auto leave = [](std::atomic<int>& inside) { inside.fetch_sub(1); };
  auto stream_step = [&] {  // a short stretch under `stream` alone
    auto stream = state.stream.lock();
    enter(in_stream);
    leave(in_stream);
  };
  // The status-poll pattern: player_lock then stream, nested, and the tunnel only tried, never
  // waited for.
  auto player_then_stream = [&](bool try_tunnel) {
    auto player = state.player_lock.lock();
    enter(in_player);
    {
      auto stream = state.stream.lock();
      enter(in_stream);
      if (try_tunnel) {
        if (auto tunnel = state.tunnel.try_lock()) {
          enter(in_tunnel);
          (*tunnel)->reset();
          leave(in_tunnel);
        }
      }
      leave(in_stream);
    }
    leave(in_player);
  };

  constexpr int kRounds = 150;
  std::vector<TaskHandle<void>> commands;
  for (int c = 0; c < 4; ++c) {
    // play / check_seat: connect; tunnel; engine_setup; stream; tunnel; player_lock then stream.
    commands.push_back(spawn_task([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto connect = co_await state.connect.lock();
        enter(in_connect);
        // stream is taken and dropped while connect is held, and before any other lock.
        stream_step();
        {
          auto tunnel = co_await state.tunnel.lock();
          enter(in_tunnel);
          *tunnel = std::make_unique<CountedTunnel>(tunnels_closed);
          // Suspends while holding the tunnel so that other tasks meet it locked.
          co_await sleep_for(0ms);
          leave(in_tunnel);
        }
        {
          auto engine = co_await state.engine_setup.lock();
          enter(in_engine);
          co_await sleep_for(0ms);
          leave(in_engine);
        }
        // The blocking locks are taken from inside a coroutine while connect is still held, after
        // the tunnel and engine guards have been dropped.
        player_then_stream(false);
        leave(in_connect);
      }
    }));
    // setup_engine and account_logout: one asynchronous lock each.
    commands.push_back(spawn_task([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        {
          auto engine = co_await state.engine_setup.lock();
          enter(in_engine);
          leave(in_engine);
        }
        auto tunnel = co_await state.tunnel.lock();
        enter(in_tunnel);
        tunnel->reset();
        leave(in_tunnel);
      }
    }));
  }
  // player_status, import_seat, set_preferences and disconnect from plain threads, as
  // the UI's thread runs them.
  std::vector<std::thread> ui;
  for (int t = 0; t < 2; ++t)
    ui.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        player_then_stream(true);
        stream_step();
        // player_lock is locked and dropped at once at the end of each round.
        auto player = state.player_lock.lock();
      }
    });
  for (auto& thread : ui) thread.join();
  for (auto& command : commands) EXPECT_TRUE(command.join_blocking());
  EXPECT_FALSE(overlap);
  // No holder threw, so stream must not have been poisoned by any of the threads.
  EXPECT_FALSE(state.stream.is_poisoned());
}

TEST(ApplicationHandle, CopiesShareTheStateAndTheRoleTestIsExact) {
  auto state = std::make_shared<Runtime>();
  // The third member of the first argument pins the data folder; here it is left empty.
  ApplicationHandle player({"app.tavrin.player", {}, {}}, state);
  ApplicationHandle copy = player;
  EXPECT_EQ(&copy.state(), state.get());
  // A copy carries the same timing, with a registration interval of 12 s by default.
  EXPECT_EQ(copy.timing().registration_interval, 12s);
  EXPECT_FALSE(is_host_build(copy));
  EXPECT_TRUE(require_player_build(copy));
  EXPECT_EQ(require_host_build(copy).error(), "This action is unavailable in this application.");

  ApplicationHandle host({"app.tavrin.host", {}, {}}, state);
  EXPECT_TRUE(is_host_build(host));
  EXPECT_TRUE(require_host_build(host));
  EXPECT_EQ(require_player_build(host).error(), "This action is unavailable in this application.");
  // The identifier must match exactly: a different case, a trailing space, a prefix or an empty
  // string does not count as the host.
  for (const char* near : {"app.tavrin.hosT", "app.tavrin.host ", "app.tavrin.hos", ""})
    EXPECT_FALSE(is_host_identifier(near)) << near;
}

TEST(ApplicationHandle, DataDirIsTheLocalDataFolderJoinedWithTheIdentifier) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  ApplicationHandle app({"app.tavrin.player", {}, {}}, std::make_shared<Runtime>());
  auto dir = resolve_app_data_dir(app);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/data/home/app.tavrin.player");

  // A non-empty third member wins over the environment.
  ApplicationHandle pinned({"app.tavrin.player", {}, "/elsewhere"}, std::make_shared<Runtime>());
  EXPECT_EQ(*resolve_app_data_dir(pinned), "/elsewhere");
}

TEST(ApplicationHandleDeathTest, UnknownPathWhenNoFolderCanBeHad) {
  // Only root can switch to another user id, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as a user without a home";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT runs the block in a child process, so unsetenv and setuid there do not affect the
  // rest of the tests. The child exits 0 only when resolution fails with "unknown path".
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        // A user id without a password-database entry has no home either.
        if (::setuid(54321) != 0) std::exit(2);
        ApplicationHandle app({"app.tavrin.player", {}, {}}, std::make_shared<Runtime>());
        auto dir = resolve_app_data_dir(app);
        std::exit(!dir && dir.error() == "unknown path" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::runtime
