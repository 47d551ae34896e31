#pragma once
// run_gateway in the test process, on a thread of its own, with hooks to see its endpoint
// and to end it: closing the endpoint ends the gateway with success.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "gateway/gateway.h"
#include "runtime/spawn.h"

namespace tavrin::gateway::testing {

class RunningGateway {
 public:
  RunningGateway(std::uint16_t port, GatewayOptions options) {
    options.on_online = [this](const quic::Endpoint& endpoint) {
      std::lock_guard lock(mutex_);
      endpoint_ = endpoint;
      changed_.notify_all();
    };
    options.on_job_loop = [this](runtime::TaskHandle<void>& loop) {
      std::lock_guard lock(mutex_);
      job_loop_ = loop;
    };
    thread_ = std::thread([this, port, options = std::move(options)]() mutable {
      Result<void> result;
      try {
        result = runtime::block_on(run_gateway(port, std::move(options)));
      } catch (const std::exception& failure) {
        result = fail(failure.what());
      }
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      changed_.notify_all();
    });
  }

  ~RunningGateway() { (void)stop(); }

  // The endpoint once online; none when the gateway ended first or `timeout` passed.
  std::optional<quic::Endpoint> wait_online(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return endpoint_ || result_; });
    return endpoint_;
  }

  // The gateway's result once it ended by itself.
  std::optional<Result<void>> wait_result(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return result_.has_value(); });
    return result_;
  }

  bool job_loop_started() {
    std::lock_guard lock(mutex_);
    return job_loop_.has_value();
  }

  // Closes the endpoint, waits for the gateway's result and stops the job loop.
  Result<void> stop() {
    if (!thread_.joinable()) return result_.value_or(Result<void>());
    std::optional<quic::Endpoint> endpoint;
    {
      std::lock_guard lock(mutex_);
      endpoint = endpoint_;
    }
    if (endpoint) {
      auto closing = runtime::spawn_task([endpoint = *endpoint]() -> asio::awaitable<void> { co_await endpoint.close(); });
      (void)closing.join_blocking();
    }
    thread_.join();
    if (job_loop_) {
      job_loop_->abort();
      (void)job_loop_->join_blocking();
    }
    return *result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<quic::Endpoint> endpoint_;
  std::optional<runtime::TaskHandle<void>> job_loop_;
  std::optional<Result<void>> result_;
  std::thread thread_;
};

}  // namespace tavrin::gateway::testing
