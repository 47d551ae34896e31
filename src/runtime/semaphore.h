#pragma once
// A counting semaphore for tasks: fair (waiters are served in the order they asked),
// with a take that never waits, and permits that go back when they are dropped.
//
// A Semaphore is a shared handle: copies refer to the same permits, and a permit keeps
// its semaphore alive, so permits may be handed to other tasks freely.
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/detail/pending_op.h"

namespace tavrin::runtime {

class SemaphorePermit;

namespace detail {

// The permits and the queue of waiting tasks. A released permit is handed straight to
// the first waiter, so the free count is zero whenever someone waits: a take that
// never waits cannot overtake the queue.
class PermitQueue : public std::enable_shared_from_this<PermitQueue> {
 public:
  using Waiter = PendingOp<std::error_code, SemaphorePermit>;

  explicit PermitQueue(std::size_t permits) : available_(permits) {}
  ~PermitQueue();

  bool try_take();
  // Takes a permit for `waiter` at once, or queues it.
  void take_or_queue(const std::shared_ptr<Waiter>& waiter);
  // Withdraws a queued waiter; true when it was still queued (and so was not granted).
  bool withdraw(const std::shared_ptr<Waiter>& waiter);
  void give_back();
  std::size_t available() const;

 private:
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// One permit; goes back to its semaphore when dropped (or released early).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  explicit operator bool() const noexcept { return queue_ != nullptr; }
  void release() noexcept {
    if (auto queue = std::move(queue_)) queue->give_back();
  }

 private:
  friend class detail::PermitQueue;
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::PermitQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::PermitQueue> queue_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : queue_(std::make_shared<detail::PermitQueue>(permits)) {}

  // A permit at once, or nothing when none is free. Never waits.
  std::optional<SemaphorePermit> try_acquire();

  // Waits for a permit, in line behind earlier waiters. Cancelling the wait (task
  // abort, a deadline) completes it with asio::error::operation_aborted and leaves the
  // queue as if it had never waited.
  template <class Token = asio::use_awaitable_t<>>
  auto async_acquire(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, SemaphorePermit)>(
        [](auto handler, std::shared_ptr<detail::PermitQueue> queue) {
          using Op = detail::PendingOpImpl<std::decay_t<decltype(handler)>, std::error_code, SemaphorePermit>;
          auto op = std::make_shared<Op>(std::move(handler));
          std::weak_ptr<detail::PermitQueue> weak_queue = queue;
          std::weak_ptr<Op> weak_op = op;
          op->on_cancellation([weak_queue, weak_op] {
            auto queue = weak_queue.lock();
            auto op = weak_op.lock();
            if (queue && op && queue->withdraw(op)) op->complete(asio::error::operation_aborted, SemaphorePermit());
          });
          queue->take_or_queue(op);
        },
        token, queue_);
  }

  std::size_t available_permits() const { return queue_->available(); }

 private:
  std::shared_ptr<detail::PermitQueue> queue_;
};

}  // namespace tavrin::runtime
