#pragma once
// Threads for work that waits on the operating system (outside programs, archive
// extraction, pauses), so that it never holds up the runtime's worker threads.
//
// The pool grows on demand: a job that finds no idle thread gets a new one, up to
// max_threads; beyond that jobs queue. Threads that stay idle for keep_alive end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/detail/unique_function.h"

namespace tavrin::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10));
  // Queued jobs that have not started are destroyed without running; running jobs are
  // waited for.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. A job destroyed without having run (pool shut down) must report
  // that from its destructor; see run_blocking_job.
  void submit(detail::UniqueFunction<void()> job);

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<detail::UniqueFunction<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::runtime
