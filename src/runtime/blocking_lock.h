#pragma once
// A blocking mutual-exclusion lock that is poisoned when a holder fails inside.
//
// "Failed inside" means: the holder's guard was destroyed while an exception was
// propagating out of the guard's scope (std::uncaught_exceptions() grew between taking
// and dropping the guard), whether or not something further up catches it. An
// exception thrown and caught within the scope does not count, and neither does a
// guard dropped in the ordinary way. Once poisoned, the lock stays poisoned for the
// life of the process and every later lock() fails with kPoisonedLockMessage.
//
// Lock order: a lock may carry a rank. Debug builds abort when a thread takes a ranked
// lock while it holds one of the same or a higher rank, or (see async_lock.h) starts
// waiting for an asynchronous lock while holding any blocking lock. A guard must be
// dropped on the thread that took it, and never held across a suspension.
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/expected.h"

namespace tavrin::runtime {

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

class BlockingMutex;

class BlockingLockGuard {
 public:
  BlockingLockGuard(BlockingLockGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        unwinding_at_entry_(other.unwinding_at_entry_),
        owner_(other.owner_) {}
  BlockingLockGuard& operator=(BlockingLockGuard&&) = delete;
  BlockingLockGuard(const BlockingLockGuard&) = delete;
  BlockingLockGuard& operator=(const BlockingLockGuard&) = delete;
  ~BlockingLockGuard();

 private:
  friend class BlockingMutex;
  explicit BlockingLockGuard(BlockingMutex* mutex)
      : mutex_(mutex), unwinding_at_entry_(std::uncaught_exceptions()), owner_(std::this_thread::get_id()) {}
  BlockingMutex* mutex_;
  int unwinding_at_entry_;
  std::thread::id owner_;  // checked by debug builds: a guard dropped elsewhere was held across a suspension
};

class BlockingMutex {
 public:
  // rank 0: not part of the checked lock order.
  explicit BlockingMutex(int rank = 0, std::string_view name = "blocking lock") : rank_(rank), name_(name) {}
  BlockingMutex(const BlockingMutex&) = delete;
  BlockingMutex& operator=(const BlockingMutex&) = delete;

  // Blocks until the lock is free. A poisoned lock is released again at once and gives
  // kPoisonedLockMessage.
  Result<BlockingLockGuard> lock();

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  friend class BlockingLockGuard;
  void unlock(bool failed_inside);

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  int rank_;
  std::string_view name_;
};

// A blocking lock around a value: the value is reached only through a guard.
template <class T>
class BlockingGuarded {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class BlockingGuarded;
    Guard(BlockingLockGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    BlockingLockGuard lock_;
    T* value_;
  };

  explicit BlockingGuarded(int rank = 0, std::string_view name = "blocking lock") : mutex_(rank, name) {}

  Result<Guard> lock() {
    auto lock = mutex_.lock();
    if (!lock) return fail(std::move(lock).error());
    return Guard(std::move(*lock), &value_);
  }

  bool is_poisoned() const { return mutex_.is_poisoned(); }

 private:
  BlockingMutex mutex_;
  T value_{};
};

namespace detail {
// Debug bookkeeping of the ranked blocking locks the calling thread holds.
void note_blocking_lock_taken(int rank, std::string_view name);
void note_blocking_lock_dropped(int rank);
bool thread_holds_blocking_lock();
[[noreturn]] void lock_order_violated(const char* what, std::string_view name);
}  // namespace detail

}  // namespace tavrin::runtime
