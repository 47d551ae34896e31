#pragma once
// Running a blocking job on the blocking pool and awaiting its result from a task.
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/expected.h"
#include "runtime/blocking_pool.h"
#include "runtime/detail/completion.h"
#include "runtime/detail/task_outcome.h"
#include "runtime/shared_runtime.h"

namespace tavrin::runtime {

// The handle of a job on the blocking pool. The job runs whether or not anybody waits
// for it; dropping the handle only gives up its result.
template <class R>
class BlockingJob {
 public:
  explicit BlockingJob(std::shared_ptr<detail::Completion<R>> completion) : completion_(std::move(completion)) {}

  // The job's own result, or the text of a job that threw (kTaskFailedMessage ...) or
  // never ran because the pool shut down (kTaskCancelledMessage). Taken once. A task
  // aborted while it waits here leaves the job running.
  asio::awaitable<Result<R>> wait() { return completion_->async_take(asio::use_awaitable); }
  // The same, blocking the calling thread.
  Result<R> wait_blocking() { return completion_->take_blocking(); }
  bool is_finished() const { return completion_->ready(); }

 private:
  std::shared_ptr<detail::Completion<R>> completion_;
};

namespace detail {

// Runs the job once; a runner destroyed unrun reports the job cancelled.
template <class F, class R>
class JobRunner {
 public:
  JobRunner(F job, std::shared_ptr<Completion<R>> completion)
      : job_(std::move(job)), completion_(std::move(completion)) {}
  JobRunner(JobRunner&&) noexcept = default;
  JobRunner(const JobRunner&) = delete;
  ~JobRunner() {
    if (completion_) completion_->set(fail(std::string(kTaskCancelledMessage)));
  }

  void operator()() {
    auto completion = std::move(completion_);
    try {
      if constexpr (std::is_void_v<R>) {
        job_();
        completion->set(Result<void>());
      } else {
        completion->set(Result<R>(job_()));
      }
    } catch (...) {
      completion->set(fail(task_failure_text(std::current_exception(), false)));
    }
  }

 private:
  F job_;
  std::shared_ptr<Completion<R>> completion_;
};

}  // namespace detail

// Starts `job()` on `pool` at once and returns its handle.
template <class F>
auto run_blocking_job(BlockingPool& pool, F&& job) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto completion = std::make_shared<detail::Completion<R>>();
  pool.submit(detail::JobRunner<std::decay_t<F>, R>(std::forward<F>(job), completion));
  return BlockingJob<R>(std::move(completion));
}

// The same on the shared runtime's blocking pool.
template <class F>
auto run_blocking_job(F&& job) {
  return run_blocking_job(shared_blocking_pool(), std::forward<F>(job));
}

}  // namespace tavrin::runtime
