#pragma once
// Time limits and intervals for tasks.
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/expected.h"

namespace tavrin::runtime {

inline constexpr std::string_view kDeadlineElapsedMessage = "deadline has elapsed";

// Runs `operation` with a time limit. When the limit passes first, the operation is
// cancelled (its pending wait completes with operation_aborted and it unwinds) and the
// result is kDeadlineElapsedMessage. An exception of the operation passes through, and
// so does the cancellation of the caller.
template <class T>
asio::awaitable<Result<T>> with_deadline(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // The operation's value crosses the group as an optional (the group needs defaults).
  auto carried = [](asio::awaitable<T> operation)
      -> asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return true;
    } else {
      co_return std::optional<T>(co_await std::move(operation));
    }
  };
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, carried(std::move(operation)), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    // The timer came first: the limit passed, unless the timer was cancelled with us.
    if (timer_error) throw std::system_error(timer_error);
    co_return fail(std::string(kDeadlineElapsedMessage));
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return Result<T>(std::move(*value));
  }
}

// Ticks at a fixed period, the first tick at once. Ticks that fell due while the owner
// was busy are delivered at once, one after another, until the schedule has caught up.
class Interval {
 public:
  Interval(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  // Waits for the next tick.
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// Waits for `duration` on the task's own executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavrin::runtime
