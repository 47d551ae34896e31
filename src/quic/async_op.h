#pragma once
// How the transport's operations reach a connection or endpoint: the caller's coroutine runs
// wherever it runs, the work runs as a coroutine on the endpoint's thread (the "strand" below:
// the one thread that owns the endpoint and its connections), and the result comes back to
// the caller's executor. A deadline or other cancellation of the caller reaches the work on
// that thread, so state is never touched from two threads at once.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/endpoint_thread.h"

namespace tavrin::quic::detail {

// The executor of an endpoint's thread: everything that runs on it runs one at a time.
using Strand = EndpointThread::Executor;

// Wakes the coroutines of one strand that wait for a change of state. Used on that strand
// only: a waiter checks its condition, then waits; a change calls notify(). A waiter that also
// has a deadline uses an Alarm instead.
class Waker {
 public:
  explicit Waker(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}

  // Costs nothing while nobody waits (a stream's acknowledgements notify once per packet).
  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }

  // Returns after the next notify(), or when the waiting operation is cancelled; the caller
  // tells these apart by looking at its state.
  asio::awaitable<void> wait() {
    ++waiting_;
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiting_;
  }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

// One waiter's timer that a change of state can also end early.
class Alarm {
 public:
  explicit Alarm(const Strand& strand) : timer_(strand) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline) {
    timer_.expires_at(deadline);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer timer_;
};

// True when the running operation was cancelled by its caller. The state is read in a
// statement of its own: g++ 12 miscompiles a co_await inside an if condition's call.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

template <class T>
struct StrandOp {
  asio::cancellation_signal signal;  // emitted on the strand only
  std::optional<T> result;
};

// Installed in the caller's cancellation slot: carries the request over to the strand.
template <class T>
struct ForwardCancellation {
  std::weak_ptr<StrandOp<T>> op;
  Strand strand;
  void operator()(asio::cancellation_type_t type) {
    auto live = op.lock();
    if (!live) return;
    asio::post(strand, [live = std::move(live), type] { live->signal.emit(type); });
  }
};

template <class T, class Body>
asio::awaitable<void> run_strand_body(std::shared_ptr<StrandOp<T>> op, Body body) {
  // Cancellation is a normal outcome here: the body looks at it and returns a value.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    op->result.emplace(co_await body());
  } catch (...) {
    // Leaves no result; the caller then receives `if_lost`.
  }
}

// Runs `body` (a callable returning asio::awaitable<T>) on `strand` and returns its result
// to the calling coroutine. `if_lost` is the result when the body ends by an exception.
//
// g++ 12 destroys lambda and brace-initialised temporaries of a full-expression that holds
// a co_await twice. Callers therefore make the operation first and await it after:
//   auto op = on_strand<T>(strand, [core] { ... }, if_lost);
//   auto result = co_await std::move(op);
template <class T, class Body>
asio::awaitable<T> on_strand(Strand strand, Body body, T if_lost) {
  auto initiate = [strand, body = std::move(body), if_lost = std::move(if_lost)](auto handler) mutable {
    auto op = std::make_shared<StrandOp<T>>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<ForwardCancellation<T>>(ForwardCancellation<T>{op, strand});
    }
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto done = [op, caller, handler = std::move(handler), if_lost = std::move(if_lost)](std::exception_ptr) mutable {
      if (!op->result) op->result.emplace(std::move(if_lost));
      // Always posted: the caller never resumes inside the strand's own turn.
      asio::post(caller, [handler = std::move(handler), op = std::move(op)]() mutable {
        std::move(handler)(std::move(*op->result));
      });
    };
    auto run = run_strand_body<T>(op, std::move(body));
    asio::co_spawn(strand, std::move(run), asio::bind_cancellation_slot(op->signal.slot(), std::move(done)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace tavrin::quic::detail
