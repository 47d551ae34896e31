#pragma once
// The datagrams that arrived on a connection and wait to be read, and the readers that wait for
// them. A reader on any thread either takes a datagram at once or leaves its completion here;
// an arriving datagram then goes from the endpoint's thread straight to that reader's
// executor, without a turn of a coroutine on the endpoint's thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/expected.h"
#include "quic/errors.h"

namespace tavrin::quic::detail {

class DatagramInbox : public std::enable_shared_from_this<DatagramInbox> {
 public:
  using Datagram = std::vector<std::uint8_t>;
  using Outcome = Expected<Datagram, ConnectionError>;

  // Beyond `limit` waiting datagrams, or `byte_limit` bytes of them, the oldest are dropped:
  // late ones are worth less.
  DatagramInbox(std::size_t limit, std::size_t byte_limit) : limit_(limit), byte_limit_(byte_limit) {}
  ~DatagramInbox();
  DatagramInbox(const DatagramInbox&) = delete;
  DatagramInbox& operator=(const DatagramInbox&) = delete;

  // Any thread.
  void deliver(std::span<const std::uint8_t> bytes);
  std::optional<Datagram> take();
  // Waiting readers get `why`; so does every read once nothing is left.
  void close(const ConnectionError& why);
  // The next datagram; waits for one. Cancelling the wait leaves the inbox as it was.
  asio::awaitable<Outcome> next();

 private:
  struct Waiter {
    explicit Waiter(std::uint64_t waiter_id) : id(waiter_id) {}
    virtual ~Waiter() = default;
    virtual void complete(Outcome outcome) = 0;
    const std::uint64_t id;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    WaiterFor(std::uint64_t waiter_id, Handler h)
        : Waiter(waiter_id),
          work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void complete(Outcome outcome) override {
      // Always posted: the reader never resumes inside the endpoint's turn.
      asio::post(work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    }
    asio::any_io_executor work;  // keeps the reader's executor running while it waits
    Handler handler;
  };

  // Installed in the reader's cancellation slot. It may run after the wait has ended: then it
  // finds nothing to cancel.
  struct Canceller {
    std::weak_ptr<DatagramInbox> inbox;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t) {
      if (auto live = inbox.lock()) live->cancel(id);
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    std::unique_lock lock(mutex_);
    std::optional<Outcome> ready = take_locked();
    if (ready) {
      lock.unlock();
      WaiterFor<Handler>(0, std::move(handler)).complete(std::move(*ready));
      return;
    }
    const std::uint64_t id = ++last_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{weak_from_this(), id});
    waiters_.push_back(std::make_unique<WaiterFor<Handler>>(id, std::move(handler)));
  }

  asio::awaitable<Outcome> wait();
  std::optional<Outcome> take_locked();
  Datagram pop_locked();
  void cancel(std::uint64_t id);

  const std::size_t limit_;
  const std::size_t byte_limit_;
  std::mutex mutex_;
  std::deque<Datagram> datagrams_;
  std::size_t bytes_ = 0;  // in datagrams_
  std::deque<std::unique_ptr<Waiter>> waiters_;
  std::optional<ConnectionError> closed_;
  std::uint64_t last_id_ = 0;
};

}  // namespace tavrin::quic::detail
