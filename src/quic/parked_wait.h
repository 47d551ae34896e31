#pragma once
// A task's wait for a change that another thread makes. The task parks its completion here,
// under the lock of what it waits on, and whoever makes the change takes it out and resumes the
// task straight on the task's own executor: neither the start nor the end of the wait needs a
// turn on the endpoint's thread.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>

namespace tavrin::quic::detail {

class ParkedWait {
 public:
  explicit ParkedWait(std::uint64_t wait_id) : id(wait_id) {}
  virtual ~ParkedWait() = default;
  // Resumes the task with true, or false when the wait was cancelled. Called without any lock.
  virtual void complete(bool cancelled) = 0;
  const std::uint64_t id;
};

template <class Handler>
class ParkedWaitFor final : public ParkedWait {
 public:
  ParkedWaitFor(std::uint64_t wait_id, Handler h)
      : ParkedWait(wait_id),
        work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}
  void complete(bool cancelled) override {
    // Always posted: the task never resumes inside the turn of the thread that woke it.
    asio::post(work_, [handler = std::move(handler_), cancelled]() mutable { std::move(handler)(!cancelled); });
  }

 private:
  asio::any_io_executor work_;  // keeps the task's executor running while it waits
  Handler handler_;
};

// The waits parked on one thing. Used under that thing's lock; the waits taken out are
// completed after the lock is let go.
class ParkedWaits {
 public:
  ParkedWaits() = default;
  ParkedWaits(const ParkedWaits&) = delete;
  ParkedWaits& operator=(const ParkedWaits&) = delete;
  ~ParkedWaits() {
    // Normally every wait was answered before; a task must not wait for ever.
    for (auto& wait : waits_) wait->complete(true);
  }

  // An id for the next wait, known before it is parked (its canceller needs it).
  std::uint64_t next_id() { return ++last_id_; }
  template <class Handler>
  void park(std::uint64_t id, Handler handler) {
    waits_.push_back(std::make_unique<ParkedWaitFor<Handler>>(id, std::move(handler)));
  }
  std::vector<std::unique_ptr<ParkedWait>> take_all() { return std::exchange(waits_, {}); }
  // Nothing when that wait has already been answered.
  std::unique_ptr<ParkedWait> take(std::uint64_t id) {
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if ((*it)->id == id) {
        auto wait = std::move(*it);
        waits_.erase(it);
        return wait;
      }
    }
    return nullptr;
  }
  bool empty() const { return waits_.empty(); }

 private:
  std::vector<std::unique_ptr<ParkedWait>> waits_;
  std::uint64_t last_id_ = 0;
};

inline void complete_all(std::vector<std::unique_ptr<ParkedWait>> waits) {
  for (auto& wait : waits) wait->complete(false);
}

}  // namespace tavrin::quic::detail
