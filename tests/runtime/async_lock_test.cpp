/*
 * Exercises the coroutine locks AsyncMutex, AsyncGuarded and Semaphore on asio executors. A guard
 * releases its lock either through an explicit call or when it is destroyed. Waiters queue in
 * first-come order, and an unlock hands the lock straight to the next waiter instead of freeing
 * it. A waiter that times out, is aborted, or whose context is destroyed leaves the queue without
 * holding the lock. Copies of a Semaphore share one permit pool, and a permit keeps that pool
 * alive after every Semaphore handle is gone.
 */
#include "runtime/async_lock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/spawn.h"
#include "runtime/timers.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, TryLockNeverWaitsAndFailsWhileHeld) {
  AsyncMutex mutex;
  // try_lock returns an empty result at once when the lock is held; it never suspends.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  first->unlock();
  EXPECT_FALSE(mutex.is_locked());
  {
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
  }
  // again went out of scope at the closing brace, and its destruction released the lock.
  EXPECT_TRUE(mutex.try_lock());  // dropping the guard released it
}

TEST(AsyncMutex, WaitersTakeTheLockInTheOrderTheyAsked) {
  asio::io_context context;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
        },
        asio::detached);
    // poll runs only ready handlers, so each coroutine reaches its lock call and joins the queue
    // before the next one is spawned. That fixes the queue order as 0 to 4.
    context.poll();  // this task now waits in line
  }
  EXPECT_TRUE(order.empty());
  held->unlock();
  // A try_lock cannot overtake the queue: the lock went straight to the first waiter.
  EXPECT_FALSE(mutex.try_lock());
  // Each waiter's guard is destroyed when its coroutine ends, which passes the lock to the next
  // waiter until the queue is empty.
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLineWithoutTheLock) {
  asio::io_context context;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::vector<std::string> events;
  auto impatient = spawn_task(context.get_executor(), [&]() -> asio::awaitable<void> {
    // with_deadline reports the timeout as an error value, so the coroutine itself finishes
    // normally.
    auto outcome = co_await with_deadline(20ms, mutex.lock());
    events.push_back(outcome ? "impatient locked" : outcome.error());
  });
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        events.push_back("patient locked");
      },
      asio::detached);
  while (events.empty()) context.run_one();  // the deadline passes; the patient one still waits
  EXPECT_EQ(events, (std::vector<std::string>{"deadline has elapsed"}));
  held->unlock();
  // If run_one ran out of work, the context is left stopped; restart clears that so run can
  // deliver the lock to the patient waiter.
  context.restart();
  context.run();
  EXPECT_EQ(events, (std::vector<std::string>{"deadline has elapsed", "patient locked"}));
  // The task succeeded: the deadline error was caught and recorded as a value, not raised.
  EXPECT_TRUE(impatient.join_blocking());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
  asio::io_context context;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiter = spawn_task(context.get_executor(), [&]() -> asio::awaitable<int> {
    auto guard = co_await mutex.lock();
    co_return 1;
  });
  context.poll();
  // Abort happens while the task waits in the queue. The later try_lock succeeds only if the
  // aborted waiter was removed and was never handed the lock.
  waiter.abort();
  context.run();
  auto outcome = waiter.join_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kTaskCancelledMessage);
  held->unlock();
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, LockHandedToATaskThatIsTornDownGoesToTheNextWaiter) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::io_context second_context;
  bool second_locked = false;
  {
    // This context is destroyed at the end of the block while its coroutine owns the lock that was
    // handed to it. The lock must pass on to the waiter in second_context.
    asio::io_context first_context;
    asio::co_spawn(
        first_context, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); }, asio::detached);
    first_context.poll();
    asio::co_spawn(
        second_context,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          second_locked = true;
        },
        asio::detached);
    second_context.poll();
    held->unlock();  // handed to the first waiter, whose context never runs again
  }
  second_context.run();
  EXPECT_TRUE(second_locked);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, KeepsTasksApartOnManyThreads) {
  // A counter behind an AsyncMutex, locked from 16 tasks on the shared runtime. The inside counter
  // shows whether two guards are ever alive at once.
  AsyncGuarded<int> counter;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn_task([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await counter.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++*guard;
        // Suspending while holding the guard gives other tasks a chance to try the lock at that
        // moment.
        if (i % 7 == 0) co_await sleep_for(0ms);  // held across a suspension
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking());
  EXPECT_FALSE(overlapped);
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard);
  // 16 tasks × 200 increments = 3200; any lost increment means two holders overlapped.
  EXPECT_EQ(**guard, 16 * 200);
}

TEST(Semaphore, TryAcquireTakesOnlyFreePermitsAndDroppedPermitsReturn) {
  Semaphore permits(2);
  auto a = permits.try_acquire();
  auto b = permits.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire());
  // A copy shares the count: the two permits taken through permits are missing here too.
  Semaphore shared = permits;  // the same permits
  EXPECT_EQ(shared.available_permits(), 0u);
  a.reset();
  EXPECT_EQ(shared.available_permits(), 1u);
  // Moving the permit out of b leaves b empty, so resetting b returns nothing. Only release on the
  // moved-to permit brings the count back to 2.
  auto moved = std::move(*b);
  b.reset();
  EXPECT_EQ(permits.available_permits(), 1u);
  moved.release();
  EXPECT_EQ(permits.available_permits(), 2u);
}

TEST(Semaphore, PermitOutlivesItsSemaphoreHandle) {
  std::optional<SemaphorePermit> permit;
  {
    Semaphore permits(1);
    permit = permits.try_acquire();
  }
  ASSERT_TRUE(permit);
  // The permit keeps the shared permit state alive after the last Semaphore handle is gone.
  permit.reset();  // gives back to a semaphore nobody else refers to: no crash
}

TEST(Semaphore, WaitersAreServedAsPermitsComeBack) {
  asio::io_context context;
  Semaphore permits(1);
  auto held = permits.try_acquire();
  int served = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          // With one permit, each coroutine returns it when it finishes, and that serves the next
          // waiter. After all three, the count is back to 1.
          auto permit = co_await permits.async_acquire();
          ++served;
        },
        asio::detached);
  context.poll();
  EXPECT_EQ(served, 0);
  held.reset();
  context.run();
  EXPECT_EQ(served, 3);
  EXPECT_EQ(permits.available_permits(), 1u);
}

}  // namespace
}  // namespace tavrin::runtime
