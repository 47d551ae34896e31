/*
 * run_blocking_job runs a callable on a thread of a blocking pool (the default one or a given one)
 * and returns a BlockingJob. Its outcome can be awaited from a coroutine with wait or taken on a
 * plain thread with wait_blocking. A thrown exception becomes "A background task failed: " plus
 * its message. When a pool is destroyed, jobs still in its queue end as cancelled, and running
 * jobs are waited for. Aborting a task that awaits a job leaves the job running and its outcome
 * available.
 */
#include "runtime/blocking_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "runtime/spawn.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingJob, TaskAwaitsTheJobsOwnResult) {
  // The outer Result is the job's own outcome (success unless it threw or was cancelled); the
  // inner one is the Result the callable returned, here 20 + 1 = 21.
  auto outcome = block_on([]() -> asio::awaitable<Result<Result<int>>> {
    int captured = 20;
    co_return co_await run_blocking_job([captured]() -> Result<int> { return captured + 1; }).wait();
  }());
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(**outcome, 21);
}

TEST(BlockingJob, JobThatThrowsGivesTheFailureText) {
  // The callable returns int, but the throw surfaces as the job's error text.
  auto job = run_blocking_job([]() -> int { throw std::runtime_error("disk on fire"); });
  auto outcome = job.wait_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "A background task failed: disk on fire");
}

TEST(BlockingJob, JobsRunSideBySide) {
  // Each job waits for the other: a pool that ran them one at a time would hang here.
  BlockingPool pool(4);
  // Both jobs block on the latch until both have arrived, so this only finishes if the pool runs
  // them on two threads at once.
  std::latch both(2);
  auto first = run_blocking_job(pool, [&] { both.arrive_and_wait(); return 1; });
  auto second = run_blocking_job(pool, [&] { both.arrive_and_wait(); return 2; });
  EXPECT_EQ(*first.wait_blocking(), 1);
  EXPECT_EQ(*second.wait_blocking(), 2);
}

TEST(BlockingJob, JobsThatNeverRanReportCancelled) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::optional<BlockingJob<void>> queued;
  std::optional<BlockingJob<int>> running;
  std::thread releaser;
  {
    // A single thread, so the running job occupies it and any later job has to queue.
    BlockingPool pool(1);
    std::promise<void> started;
    running = run_blocking_job(pool, [&, released] {
      started.set_value();
      released.wait();
      return 5;
    });
    // Waiting here ensures the second job is submitted only after the only thread is busy.
    started.get_future().wait();
    queued = run_blocking_job(pool, [] {});  // the only thread is busy: this one waits in line
    // The pool's end drops the queued job first, then waits for the running one.
    releaser = std::thread([&] {
      while (!queued->is_finished()) std::this_thread::sleep_for(1ms);
      // Reached only once the queued job has finished as cancelled. If the pool's end waited for
      // the running job before dropping the queue, this loop and the pool's destructor would wait
      // on each other forever.
      release.set_value();
    });
  }
  releaser.join();
  // The running job was allowed to complete normally and still returns 5.
  EXPECT_EQ(*running->wait_blocking(), 5);
  auto outcome = queued->wait_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kTaskCancelledMessage);
}

TEST(BlockingJob, AbortedWaiterLeavesTheJobRunning) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_done{false};
  // Shared so that the test thread can see the job once the task has created it, and can keep it
  // after the task is aborted.
  auto job_handle = std::make_shared<std::optional<BlockingJob<void>>>();
  auto waiter = spawn_task([&, job_handle, released]() -> asio::awaitable<void> {
    *job_handle = run_blocking_job([&, released] {
      released.wait();
      job_done = true;
    });
    co_await (*job_handle)->wait();
  });
  while (!job_handle->has_value()) std::this_thread::sleep_for(1ms);
  // Abort hits the task while it awaits wait(); the job itself is still blocked on released.
  waiter.abort();
  auto outcome = waiter.join_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kTaskCancelledMessage);
  EXPECT_FALSE(job_done);
  release.set_value();
  EXPECT_TRUE((*job_handle)->wait_blocking());  // the outcome is still there to take
  EXPECT_TRUE(job_done);
}

}  // namespace
}  // namespace tavrin::runtime
