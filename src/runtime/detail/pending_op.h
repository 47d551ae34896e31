#pragma once
// One waiting asynchronous operation of our own primitives (lock, semaphore, result
// handles), with its completion handler type-erased.
//
// Rules every primitive keeps:
// - The handler is never invoked inside the initiating call or under the primitive's
//   mutex: complete() posts it to the handler's own executor.
// - The executor's outstanding work is tracked while the operation waits, so an
//   io_context does not run out of work under a waiting task.
// - Values handed over in the completion (a permit, a result) live in the posted
//   function: if the executor is destroyed before it runs, they are destroyed with it,
//   and a permit held that way goes back to its owner.
// - Cancellation (the handler's cancellation slot, emitted on the handler's executor)
//   calls the primitive's cancel hook; the hook removes the operation from the
//   primitive's queue under its mutex, so grant and cancel can never both complete it.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace tavrin::runtime::detail {

template <class... Args>
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Completes the operation once; later calls are ignored.
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class PendingOpImpl final : public PendingOp<Args...> {
 public:
  explicit PendingOpImpl(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(Args... args) override {
    if (done_) return;
    done_ = true;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    asio::post(work_, [handler = std::move(handler_), slot, ... values = std::move(args)]() mutable {
      // The slot is cleared here, on the handler's executor, where cancellation is
      // emitted too, never from the thread that granted the operation.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(values)...);
    });
  }

  // Installs `on_cancel` as the reaction to the handler's cancellation slot, if it has
  // one. Must be called before the operation can be granted from another thread.
  void on_cancellation(std::function<void()> on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<CancelHook>(std::move(on_cancel));
  }

 private:
  struct CancelHook {
    std::function<void()> on_cancel;
    void operator()(asio::cancellation_type_t) {
      if (on_cancel) on_cancel();
    }
  };

  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  bool done_ = false;
};

}  // namespace tavrin::runtime::detail
