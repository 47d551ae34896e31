#pragma once
// Asynchronous mutual exclusion for tasks.
//
// A task that finds the lock held is suspended without blocking a thread and resumes
// when the lock is handed to it. Waiters are served first come, first served;
// try_lock() never waits and fails while anybody holds the lock or waits for it. A
// cancelled wait (task abort, deadline) leaves the line without taking the lock; a lock
// handed to a task that is torn down before it resumes goes on to the next waiter.
//
// Debug builds check that no blocking lock is held by the thread that starts a wait.
#include <optional>
#include <utility>

#include "runtime/semaphore.h"

namespace tavrin::runtime {

namespace detail {
// Aborts a debug build when the calling thread holds a blocking lock: waiting for an
// asynchronous lock there would stall a thread that others may be waiting on.
void check_may_wait_for_async_lock();
}  // namespace detail

// The held lock; released when dropped.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(permit_); }
  void unlock() noexcept { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit AsyncLockGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. In a coroutine: `auto guard = co_await mutex.lock();`
  // A cancelled wait throws asio::system_error (operation_aborted).
  asio::awaitable<AsyncLockGuard> lock() {
    detail::check_may_wait_for_async_lock();
    co_return AsyncLockGuard(co_await permits_.async_acquire(asio::use_awaitable));
  }

  // The lock at once, or nothing when it is held or waited for. Never waits.
  std::optional<AsyncLockGuard> try_lock() {
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    return AsyncLockGuard(std::move(*permit));
  }

  bool is_locked() const { return permits_.available_permits() == 0; }

 private:
  Semaphore permits_;
};

// An asynchronous lock around a value: the value is reached only through a guard.
template <class T>
class AsyncGuarded {
 public:
  class Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const noexcept { return static_cast<bool>(lock_); }
    void unlock() noexcept {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncGuarded;
    Guard(AsyncLockGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncLockGuard lock_;
    T* value_ = nullptr;
  };

  AsyncGuarded() = default;
  explicit AsyncGuarded(T value) : value_(std::move(value)) {}

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

  bool is_locked() const { return mutex_.is_locked(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace tavrin::runtime
