#pragma once
// The outcome of a spawned task or a blocking job, set once and taken once, by a task
// (asynchronously) or by a thread (blocking).
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/expected.h"
#include "runtime/detail/pending_op.h"

namespace tavrin::runtime::detail {

inline constexpr std::string_view kOutcomeTakenMessage = "The outcome of this job was taken already.";

template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
 public:
  using Waiter = PendingOp<std::error_code, Result<T>>;

  void set(Result<T> outcome) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (ready_) return;
      if (waiter_) {
        waiter = std::move(waiter_);
        taken_ = true;
      } else {
        outcome_.emplace(std::move(outcome));
      }
      ready_ = true;
    }
    done_.notify_all();
    if (waiter) waiter->complete({}, std::move(outcome));
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
  }

  // Blocks the calling thread until the outcome is there and takes it.
  Result<T> take_blocking() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return ready_; });
    return take_locked();
  }

  // Waits for the outcome and takes it. A cancelled wait completes with
  // operation_aborted and leaves the outcome for a later wait.
  template <class Token>
  auto async_take(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Result<T>)>(
        [](auto handler, std::shared_ptr<Completion> self) {
          using Op = PendingOpImpl<std::decay_t<decltype(handler)>, std::error_code, Result<T>>;
          auto op = std::make_shared<Op>(std::move(handler));
          std::weak_ptr<Completion> weak_self = self;
          std::weak_ptr<Op> weak_op = op;
          op->on_cancellation([weak_self, weak_op] {
            auto self = weak_self.lock();
            auto op = weak_op.lock();
            if (self && op && self->withdraw(op)) op->complete(asio::error::operation_aborted, cancelled());
          });
          std::unique_lock lock(self->mutex_);
          if (!self->ready_ && !self->waiter_) {
            self->waiter_ = op;
            return;
          }
          auto outcome = self->waiter_ ? Result<T>(fail(std::string(kOutcomeTakenMessage))) : self->take_locked();
          lock.unlock();
          op->complete({}, std::move(outcome));
        },
        token, this->shared_from_this());
  }

 private:
  static Result<T> cancelled() { return fail(std::string("The wait was cancelled.")); }

  bool withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_ != waiter) return false;
    waiter_.reset();
    return true;
  }

  Result<T> take_locked() {
    if (!outcome_ || taken_) return fail(std::string(kOutcomeTakenMessage));
    taken_ = true;
    Result<T> outcome = std::move(*outcome_);
    outcome_.reset();
    return outcome;
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T>> outcome_;
  std::shared_ptr<Waiter> waiter_;
  bool ready_ = false;
  bool taken_ = false;
};

}  // namespace tavrin::runtime::detail
