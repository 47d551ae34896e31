/*
 * Builds, on the first call of either accessor, one process-wide runtime: an asio thread pool with
 * one thread per processor, at least two, and a BlockingPool with its default limits.
 */
#include "runtime/shared_runtime.h"

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <thread>

namespace tavrin::runtime {
namespace {

struct SharedRuntime {
  SharedRuntime() : workers(std::max(2u, std::thread::hardware_concurrency())) {}
  asio::thread_pool workers;
  BlockingPool blocking;
};

SharedRuntime& shared_runtime() {
  // Leaked on purpose: the runtime outlives everything, exit included.
  static SharedRuntime* runtime = new SharedRuntime();
  return *runtime;
}

}  // namespace

asio::any_io_executor shared_executor() { return shared_runtime().workers.get_executor(); }

BlockingPool& shared_blocking_pool() { return shared_runtime().blocking; }

}  // namespace tavrin::runtime
