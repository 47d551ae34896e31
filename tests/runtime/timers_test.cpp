#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/spawn.h"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WithDeadline, LimitPassingFirstCancelsTheOperation) {
  bool unwound = false;
  auto outcome = block_on([&]() -> asio::awaitable<Result<int>> {
    co_return co_await with_deadline(10ms, [&]() -> asio::awaitable<int> {
      struct Unwind {
        bool& flag;
        ~Unwind() { flag = true; }
      } unwind{unwound};
      co_await sleep_for(1h);
      co_return 1;
    }());
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "deadline has elapsed");
  EXPECT_TRUE(unwound);
}

TEST(WithDeadline, OperationFinishingFirstGivesItsValueOrItsException) {
  auto value = block_on([]() -> asio::awaitable<Result<std::string>> {
    co_return co_await with_deadline(1h, []() -> asio::awaitable<std::string> { co_return "in time"; }());
  }());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "in time");

  auto nothing = block_on([]() -> asio::awaitable<Result<void>> {
    co_return co_await with_deadline(1h, sleep_for(1ms));
  }());
  EXPECT_TRUE(nothing);

  EXPECT_THROW(block_on([]() -> asio::awaitable<Result<int>> {
                 co_return co_await with_deadline(1h, []() -> asio::awaitable<int> {
                   throw std::runtime_error("broken");
                   co_return 0;
                 }());
               }()),
               std::runtime_error);
}

TEST(Interval, FirstTickAtOnceAndMissedTicksComeBackToBack) {
  // Long enough that a loaded machine, late to wake a timer or a thread by a few hundred
  // milliseconds, still sees the three missed ticks come before the fourth is due.
  constexpr auto period = 1s;
  block_on([&]() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, period);
    const auto start = std::chrono::steady_clock::now();
    co_await interval.tick();  // at once
    co_await sleep_for(3 * period + period / 4);  // three ticks fall due meanwhile
    for (int i = 0; i < 3; ++i) co_await interval.tick();
    // All three came before the fourth was even due...
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * period);
    // ...and the fourth keeps the original schedule.
    co_await interval.tick();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * period);
  }());
}

}  // namespace
}  // namespace tavrin::runtime
