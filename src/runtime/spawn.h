#pragma once
// Starting tasks on the runtime, and running one to completion from a plain thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/expected.h"
#include "runtime/detail/completion.h"
#include "runtime/detail/task_control.h"
#include "runtime/detail/task_outcome.h"
#include "runtime/shared_runtime.h"

namespace tavrin::runtime {

// The handle of a spawned task. Dropping it leaves the task running to its end.
template <class T>
class TaskHandle {
 public:
  // Asks the task to stop: it ends at its next suspension point, and its outcome
  // becomes kTaskCancelledMessage. A task that has ended is not affected.
  void abort() { control_->abort(); }
  bool is_finished() const { return completion_->ready(); }

  // The task's value, or the text of a task that threw or was aborted. Taken once.
  asio::awaitable<Result<T>> join() { return completion_->async_take(asio::use_awaitable); }
  // The same, blocking the calling thread (never call it on a worker thread).
  Result<T> join_blocking() { return completion_->take_blocking(); }

  // Made by spawn_task.
  TaskHandle(std::shared_ptr<detail::Completion<T>> completion, std::shared_ptr<detail::TaskControl> control)
      : completion_(std::move(completion)), control_(std::move(control)) {}

 private:
  std::shared_ptr<detail::Completion<T>> completion_;
  std::shared_ptr<detail::TaskControl> control_;
};

namespace detail {

template <class F>
using TaskValue = typename std::invoke_result_t<std::decay_t<F>&>::value_type;

// What crosses co_spawn: its completion needs a default-constructible value.
template <class T>
using Carried = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;

// An abort that came before the task's first step means that it never starts.
template <class F>
asio::awaitable<Carried<TaskValue<F>>> carry(F& make_task, const TaskControl& control) {
  if (control.abort_requested()) throw std::system_error(asio::error::operation_aborted);
  if constexpr (std::is_void_v<TaskValue<F>>) {
    co_await make_task();
  } else {
    co_return std::optional<TaskValue<F>>(co_await make_task());
  }
}

template <class F>
auto spawn(std::shared_ptr<TaskControl> control, F&& make_task) {
  using T = TaskValue<F>;
  auto completion = std::make_shared<Completion<T>>();
  auto on_done = [completion, control](std::exception_ptr failure, auto&&... value) {
    if (failure) {
      completion->set(fail(task_failure_text(failure, control->abort_requested())));
    } else if constexpr (sizeof...(value) == 0) {
      completion->set(Result<void>());
    } else {
      (completion->set(Result<T>(std::move(*value))), ...);
    }
  };
  asio::co_spawn(control->strand(),
                 [make_task = std::forward<F>(make_task), control]() mutable { return carry(make_task, *control); },
                 asio::bind_cancellation_slot(control->slot(), std::move(on_done)));
  return TaskHandle<T>(std::move(completion), std::move(control));
}

}  // namespace detail

// Starts `make_task()` (a callable returning asio::awaitable<T>) on a strand of its
// own on `executor`. The callable is kept alive until the task ends, so lambda captures
// are safe to use in it. The outcome of a task that throws is its TaskHandle's failure
// text; nothing else sees the exception.

template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
auto spawn_task(const asio::any_io_executor& executor, F&& make_task) {
  return detail::spawn(std::make_shared<detail::TaskControl>(executor), std::forward<F>(make_task));
}

template <class T>
TaskHandle<T> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  return spawn_task(executor, [task = std::move(task)]() mutable { return std::move(task); });
}

// The same on the shared runtime, created on first use; callable from any thread.
template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
auto spawn_task(F&& make_task) {
  return spawn_task(shared_executor(), std::forward<F>(make_task));
}

template <class T>
TaskHandle<T> spawn_task(asio::awaitable<T> task) {
  return spawn_task(shared_executor(), std::move(task));
}

// Runs a task to its end on the calling thread, which waits inside a runtime of its
// own while the tasks it spawns run on the shared runtime. An exception of the task is
// rethrown here.
template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context context(1);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          value.emplace();
        } else {
          value.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tavrin::runtime
