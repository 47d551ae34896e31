#include "runtime/task_set.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "runtime/async_lock.h"
#include "runtime/timers.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

// Counts the tasks that have ended, however they ended (also aborted before they
// started): each task's callable carries a mark, which goes when the task is over.
struct EndCounter {
  std::atomic<int> ended{0};
  std::promise<void> all;
  int expected;
  explicit EndCounter(int expected) : expected(expected) {}
  struct Mark {
    EndCounter* counter;
    ~Mark() {
      if (++counter->ended == counter->expected) counter->all.set_value();
    }
  };
  std::shared_ptr<Mark> mark() { return std::shared_ptr<Mark>(new Mark{this}); }
};

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskSet, AbortAllStopsTasksWhateverTheyWaitFor) {
  AsyncMutex held_forever;
  auto guard = held_forever.try_lock();
  EndCounter counter(3);
  auto all_ended = counter.all.get_future();
  std::atomic<bool> finished_normally{false};
  {
    TaskSet tasks;
    tasks.spawn([&, mark = counter.mark()]() -> asio::awaitable<void> {  // a long timer
      co_await sleep_for(1h);
      finished_normally = true;
    });
    tasks.spawn([&, mark = counter.mark()]() -> asio::awaitable<void> {  // an asynchronous lock
      auto lock = co_await held_forever.lock();
      finished_normally = true;
    });
    tasks.spawn([&, mark = counter.mark()]() -> asio::awaitable<void> {  // a socket accept
      asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
      co_await acceptor.async_accept(asio::use_awaitable);
      finished_normally = true;
    });
    std::this_thread::sleep_for(20ms);  // most likely they reach their waits; either way they end
    std::thread([&] { tasks.abort_all(); }).join();  // from a thread outside the runtime
    ASSERT_EQ(all_ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(wait_until([&] { return tasks.size() == 0; }));
  }
  EXPECT_FALSE(finished_normally);
  guard->unlock();
  EXPECT_TRUE(held_forever.try_lock());  // the aborted waiter left the line
}

TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
  EndCounter counter(2);
  auto all_ended = counter.all.get_future();
  {
    TaskSet tasks;
    for (int i = 0; i < 2; ++i)
      tasks.spawn([&, mark = counter.mark()]() -> asio::awaitable<void> {
        for (;;) co_await sleep_for(10ms);  // a task that would never end by itself
      });
  }
  EXPECT_EQ(all_ended.wait_for(30s), std::future_status::ready);
}

TEST(TaskSet, AbortedBeforeTheTaskStartedAndFinishedTasksLeave) {
  asio::io_context context;
  TaskSet tasks(context.get_executor());
  bool started = false;
  tasks.spawn([&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  });
  tasks.abort_all();  // nothing has run yet
  context.run();
  EXPECT_FALSE(started);
  EXPECT_EQ(tasks.size(), 0u);

  context.restart();
  int finished = 0;
  for (int i = 0; i < 3; ++i)
    tasks.spawn([&]() -> asio::awaitable<void> {
      ++finished;
      co_return;
    });
  tasks.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("one task failing leaves the others alone");
    co_return;
  });
  EXPECT_EQ(tasks.size(), 4u);
  context.run();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(tasks.size(), 0u);
}

}  // namespace
}  // namespace tavrin::runtime
