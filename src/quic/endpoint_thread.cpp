#include "quic/endpoint_thread.h"

#include <pthread.h>

#include <thread>

namespace tavrin::quic::detail {

EndpointThread::EndpointThread()
    : context_(std::make_shared<asio::io_context>(1)), keep_running_(asio::make_work_guard(*context_)) {
  // Detached: the thread owns the context and lets it go once everything queued has run.
  std::thread([context = context_] {
    pthread_setname_np(pthread_self(), "quic-endpoint");  // as tools such as top and perf show it
    context->run();
  }).detach();
}

EndpointThread::~EndpointThread() { keep_running_.reset(); }

}  // namespace tavrin::quic::detail
