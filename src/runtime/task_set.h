#pragma once
// A set of tasks that end together: aborting the set (or dropping it) aborts every task
// in it. Finished tasks leave the set by themselves, so a long-lived set does not grow.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/spawn.h"

namespace tavrin::runtime {

namespace detail {
struct TaskSetState {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskControl>> running;
  std::uint64_t next_id = 0;
};

class LeaveTaskSet {
 public:
  LeaveTaskSet(std::shared_ptr<TaskSetState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  LeaveTaskSet(LeaveTaskSet&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
  LeaveTaskSet(const LeaveTaskSet&) = delete;
  LeaveTaskSet& operator=(const LeaveTaskSet&) = delete;
  ~LeaveTaskSet() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->running.erase(id_);
  }

 private:
  std::shared_ptr<TaskSetState> state_;
  std::uint64_t id_;
};
}  // namespace detail

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // On the shared runtime.
  TaskSet() : TaskSet(shared_executor()) {}
  // Aborts every task still running; does not wait for them to end.
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `make_task()` (a callable returning asio::awaitable<void>) in the set. Its
  // outcome, exception included, is discarded.
  template <class F>
  void spawn(F&& make_task) {
    spawn_on(executor_, std::forward<F>(make_task));
  }

  // The same on another executor (such as a connection's own thread); it still ends with the set.
  template <class F>
  void spawn_on(const asio::any_io_executor& executor, F&& make_task) {
    auto state = state_;
    auto control = std::make_shared<detail::TaskControl>(executor);
    std::uint64_t id;
    {
      // Registered before it starts, so that an abort_all() from another thread
      // cannot miss it.
      std::lock_guard lock(state->mutex);
      id = state->next_id++;
      state->running.emplace(id, control);
    }
    // The entry leaves the set when the task's callable goes, which happens however
    // the task ends: returned, threw, aborted, or aborted before it started.
    detail::spawn(std::move(control),
                  [leave = detail::LeaveTaskSet(state, id), make_task = std::forward<F>(make_task)]() mutable {
                    return make_task();
                  });
  }

  void spawn(asio::awaitable<void> task) {
    spawn([task = std::move(task)]() mutable { return std::move(task); });
  }

  // Asks every running task to stop; each ends at its next suspension point. Safe from
  // any thread. The set stays usable.
  void abort_all();

  // Tasks that have not ended yet.
  std::size_t size() const;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetState> state_ = std::make_shared<detail::TaskSetState>();
};

}  // namespace tavrin::runtime
