#pragma once
// The one thread an endpoint runs on, with its connections and its socket: an ngtcp2
// connection is not thread-safe, and hand-offs between threads cost more than the QUIC work
// itself. Callers on other threads hand their work over once; work already on the thread runs
// in place.
#include <memory>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tavrin::quic::detail {

class EndpointThread {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts the thread. It ends by itself once this object is gone and the last work queued
  // on it has run, so it may be released from the thread itself.
  EndpointThread();
  ~EndpointThread();
  EndpointThread(const EndpointThread&) = delete;
  EndpointThread& operator=(const EndpointThread&) = delete;

  Executor executor() const { return context_->get_executor(); }
  bool running_here() const { return context_->get_executor().running_in_this_thread(); }

 private:
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<Executor> keep_running_;
};

}  // namespace tavrin::quic::detail
