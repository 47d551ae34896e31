/*
 * spawn_task starts a coroutine, on the shared runtime or on a given executor, and returns a
 * TaskHandle. join_blocking waits for the outcome on a plain thread, and join awaits it from
 * another task. A thrown exception becomes "A background task failed: " text, and an aborted task
 * reports kTaskCancelledMessage. Dropping the handle leaves the task running. block_on runs a
 * coroutine on the calling thread and lets its exceptions propagate.
 */
#include "runtime/spawn.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/blocking_job.h"
#include "runtime/timers.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SpawnTask, RunsOnTheSharedRuntimeFromAPlainThread) {
  const auto caller = std::this_thread::get_id();
  // Starts as a failure so that a thread that never assigned it makes ASSERT_TRUE fail.
  Result<std::thread::id> ran_on = fail("not run");
  std::thread plain([&] {
    auto task = spawn_task([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    ran_on = task.join_blocking();
  });
  plain.join();
  ASSERT_TRUE(ran_on);
  // The task ran on a runtime thread, not on the plain thread that spawned it.
  EXPECT_NE(*ran_on, caller);
}

TEST(SpawnTask, OutcomesOfAFailedAndAnAbortedTask) {
  auto failing = spawn_task([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  });
  auto failed = failing.join_blocking();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "A background task failed: boom");

  // The hour-long sleep can only end through abort, so an error other than cancellation would show
  // a problem.
  auto sleeping = spawn_task([]() -> asio::awaitable<void> { co_await sleep_for(1h); });
  sleeping.abort();
  auto aborted = sleeping.join_blocking();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), kTaskCancelledMessage);
}

TEST(SpawnTask, ReleasedHandleLeavesTheTaskRunning) {
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  spawn_task([done]() -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    done->set_value(42);
  });  // handle dropped at once
  // The 30 s bound keeps a task that never runs from hanging the test.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
}

TEST(SpawnTask, AnotherTaskCanAwaitTheOutcome) {
  auto outcome = block_on([]() -> asio::awaitable<Result<std::string>> {
    auto inner = spawn_task([]() -> asio::awaitable<std::string> { co_return "inner"; });
    co_return co_await inner.join();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "inner");
}

TEST(BlockOn, RunsOnTheCallingThreadAndRethrows) {
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(block_on([]() -> asio::awaitable<std::thread::id> {
              co_await sleep_for(1ms);
              co_return std::this_thread::get_id();
            }()),
            caller);
  // Unlike join_blocking, block_on does not turn the exception into text; the original exception
  // type reaches the caller.
  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 throw std::logic_error("gateway failed");
                 co_return;
               }()),
               std::logic_error);
}

}  // namespace
}  // namespace tavrin::runtime
