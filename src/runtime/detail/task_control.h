#pragma once
// The abort switch of one spawned task.
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>

namespace tavrin::runtime::detail {

// Each task runs on a strand of its own. Cancellation is emitted on that strand, the
// only place where it may touch the task's pending operation, so abort() is safe from
// any thread. Asio's coroutines keep the cancelled mark: after an abort the pending
// operation and every later co_await of the task fail with operation_aborted, so the
// task unwinds at its next suspension point even if it was between operations.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }

  void abort() {
    if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::all); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
};

}  // namespace tavrin::runtime::detail
