#include "quic/datagram_inbox.h"

#include "quic/connection_parts.h"

namespace tavrin::quic::detail {

DatagramInbox::~DatagramInbox() {
  // Normally the connection's close has answered every reader already.
  for (auto& waiter : waiters_) waiter->complete(Unexpected(cancelled_error()));
}

void DatagramInbox::deliver(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<Waiter> reader;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (waiters_.empty()) {
      datagrams_.emplace_back(bytes.begin(), bytes.end());
      bytes_ += bytes.size();
      while (datagrams_.size() > limit_ || bytes_ > byte_limit_) (void)pop_locked();
      return;
    }
    reader = std::move(waiters_.front());
    waiters_.pop_front();
  }
  reader->complete(Datagram(bytes.begin(), bytes.end()));
}

DatagramInbox::Datagram DatagramInbox::pop_locked() {
  auto datagram = std::move(datagrams_.front());
  datagrams_.pop_front();
  bytes_ -= datagram.size();
  return datagram;
}

std::optional<DatagramInbox::Datagram> DatagramInbox::take() {
  std::lock_guard lock(mutex_);
  if (datagrams_.empty()) return std::nullopt;
  return pop_locked();
}

std::optional<DatagramInbox::Outcome> DatagramInbox::take_locked() {
  if (!datagrams_.empty()) return Outcome(pop_locked());
  if (closed_) return Outcome(Unexpected(*closed_));
  return std::nullopt;
}

void DatagramInbox::close(const ConnectionError& why) {
  std::deque<std::unique_ptr<Waiter>> readers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
    readers.swap(waiters_);
  }
  for (auto& reader : readers) reader->complete(Unexpected(why));
}

void DatagramInbox::cancel(std::uint64_t id) {
  std::unique_ptr<Waiter> reader;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->id == id) {
        reader = std::move(*it);
        waiters_.erase(it);
        break;
      }
    }
  }
  if (reader) reader->complete(Unexpected(cancelled_error()));
}

asio::awaitable<DatagramInbox::Outcome> DatagramInbox::wait() {
  auto initiate = [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate), asio::use_awaitable);
}

asio::awaitable<DatagramInbox::Outcome> DatagramInbox::next() {
  if (auto datagram = take()) co_return std::move(*datagram);
  auto waiting = wait();  // named: see the g++ 12 note in the README
  co_return co_await std::move(waiting);
}

}  // namespace tavrin::quic::detail
