/*
 * Implements the permit queue behind Semaphore: a free count plus a FIFO of waiting operations,
 * each grant carrying a SemaphorePermit that calls give_back when it is dropped.
 */
#include "runtime/semaphore.h"

#include <algorithm>
#include <asio/error.hpp>

namespace tavrin::runtime {
namespace detail {

PermitQueue::~PermitQueue() {
  // Nothing can give a permit back any more: whoever still waits is told so.
  for (auto& waiter : waiters_) waiter->complete(asio::error::operation_aborted, SemaphorePermit());
}

bool PermitQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

void PermitQueue::take_or_queue(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    // A waiter queues behind earlier ones even when the count is nonzero, so a new arrival never
    // overtakes the queue.
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back(waiter);
      return;
    }
    --available_;
  }
  // Completed after the lock is released; complete posts the handler, so it never runs inside this
  // call.
  waiter->complete({}, SemaphorePermit(shared_from_this()));
}

bool PermitQueue::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (found == waiters_.end()) return false;
  waiters_.erase(found);
  return true;
}

void PermitQueue::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    // With nobody waiting, the permit returns to the count; otherwise it passes straight to the
    // oldest waiter and the count stays unchanged.
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete({}, SemaphorePermit(shared_from_this()));
}

std::size_t PermitQueue::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace detail

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  if (!queue_->try_take()) return std::nullopt;
  return SemaphorePermit(queue_);
}

}  // namespace tavrin::runtime
