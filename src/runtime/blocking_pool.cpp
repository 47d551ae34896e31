#include "runtime/blocking_pool.h"

#include <system_error>

namespace tavrin::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::deque<detail::UniqueFunction<void()>> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    wake_.notify_all();
  }
  dropped.clear();  // outside the lock: a dropped job reports itself cancelled
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(detail::UniqueFunction<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed unrun here
  }
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    try {
      // Threads are detached and counted instead of joined, so idle ones can end alone.
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ == 0) {
        // No thread will ever take the job: drop it, which reports it cancelled.
        auto unrun = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
      }
    }
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = {};  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken) break;  // idle for keep_alive: this thread ends
  }
  --threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace tavrin::runtime
