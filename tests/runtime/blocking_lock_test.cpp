/*
 * BlockingMutex and BlockingGuarded are thread-blocking locks whose lock call returns a result
 * instead of a bare guard. A guard destroyed while unwinding from an exception thrown during its
 * hold poisons the lock for good. Every later lock, on any thread, then returns the poison error
 * and does not hold the mutex. In debug builds, Runtime's locks check the order in which they are
 * taken and abort on a violation.
 */
#include "runtime/blocking_lock.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/async_lock.h"
#include "runtime/spawn.h"
#include "runtime/state.h"

namespace tavrin::runtime {
namespace {

TEST(BlockingLock, HolderThatFailsInsidePoisonsItForGood) {
  BlockingGuarded<int> value;
  try {
    // lock returns a result holding the guard, and the guard dereferences to the int, hence the
    // double dereference.
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 1;
    throw std::runtime_error("the holder failed");
  } catch (const std::runtime_error&) {
  }
  // The guard was destroyed while the exception was unwinding out of its scope, which counts as
  // the holder failing.
  EXPECT_TRUE(value.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = value.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }
  // The failed lock released the mutex again: other threads get the same answer.
  std::thread other([&] { EXPECT_FALSE(value.lock()); });
  other.join();
}

TEST(BlockingLock, FailureHandledInsideOrAfterTheScopeDoesNotPoison) {
  BlockingMutex mutex;
  {
    // The exception is thrown and caught within the guard's scope, so the guard is later destroyed
    // in the ordinary way.
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled here");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // A guard taken while another exception is already unwinding (in a destructor) and
  // dropped in the ordinary way does not count either.
  struct TakesLockWhileUnwinding {
    BlockingMutex& mutex;
    // This destructor runs during unwinding from "unrelated", but the guard is both taken and
    // dropped within that step; no new failure happened while it was held, and the test expects no
    // poisoning.
    ~TakesLockWhileUnwinding() { auto guard = mutex.lock(); }
  };
  try {
    TakesLockWhileUnwinding taker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock());
}

TEST(BlockingLock, TaskThatThrowsWhileHoldingPoisons) {
  BlockingMutex mutex;
  auto task = spawn_task([&]() -> asio::awaitable<void> {
    auto guard = mutex.lock();
    // Inside a coroutine the exception comes out of join_blocking as error text and still poisons
    // the mutex, because the guard unwinds with it.
    if (guard) throw std::runtime_error("failed while holding");
    co_return;
  });
  auto outcome = task.join_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "A background task failed: failed while holding");
  EXPECT_TRUE(mutex.is_poisoned());
}

TEST(BlockingLock, BlocksAnotherThreadUntilReleased) {
  BlockingGuarded<int> value;
  std::atomic<bool> taken{false};
  std::thread other;
  {
    auto guard = value.lock();
    // This thread blocks in lock until the outer guard is released. The 20 ms sleep gives it time
    // to try, and taken staying false shows it is still waiting.
    other = std::thread([&] {
      auto second = value.lock();
      EXPECT_EQ(**second, 7);
      taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);
    **guard = 7;
  }
  other.join();
  EXPECT_TRUE(taken);
}

#ifndef NDEBUG
using BlockingLockDeathTest = ::testing::Test;

// The threadsafe style runs each death statement in a freshly started copy of the test binary, so
// threads already started elsewhere do not interfere.
TEST_F(BlockingLockDeathTest, DebugBuildsRefuseTheWrongLockOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime state;
        auto stream = state.stream.lock();
        auto player = state.player_lock.lock();  // player_lock must come first
      },
      "lock order violated");
  // Awaiting the asynchronous tunnel lock while player_lock and stream are held is reported as an
  // order violation.
  EXPECT_DEATH(
      {
        Runtime state;
        auto player = state.player_lock.lock();
        auto stream = state.stream.lock();
        asio::io_context context;
        auto waiter = spawn_task(context.get_executor(), [&]() -> asio::awaitable<void> {
          auto tunnel = co_await state.tunnel.lock();  // waits under a blocking lock
        });
        context.run();
      },
      "lock order violated");
  // The right order, and a try-lock of the tunnel under both, are fine.
  Runtime state;
  // The allowed order: player_lock, then stream, and only a non-waiting try_lock on the tunnel
  // under both.
  auto player = state.player_lock.lock();
  auto stream = state.stream.lock();
  EXPECT_TRUE(state.tunnel.try_lock());
}
#endif

}  // namespace
}  // namespace tavrin::runtime
