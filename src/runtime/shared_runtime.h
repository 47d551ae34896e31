#pragma once
// The process's one asynchronous runtime: worker threads for tasks and a blocking pool.
// Created on first use from any thread, and never torn down (tasks may still run when
// the process ends; nothing waits for them).
#include <asio/any_io_executor.hpp>

#include "runtime/blocking_pool.h"

namespace tavrin::runtime {

// The executor of the worker threads (one per processor, at least two).
asio::any_io_executor shared_executor();

// The blocking pool beside the worker threads.
BlockingPool& shared_blocking_pool();

}  // namespace tavrin::runtime
