#include "quic/datagram_queue.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace tavrin::quic::detail {

DatagramQueue::DatagramQueue(std::size_t capacity) : capacity_(capacity) {
  assert(capacity % 8 == 0 && capacity >= record_bytes(kMaxDatagram));
}

bool DatagramQueue::push(std::span<const std::uint8_t> bytes, std::optional<Clock::time_point> now) {
  if (bytes.size() > kMaxDatagram) return false;
  const std::size_t record = record_bytes(bytes.size());
  std::lock_guard lock(adders_);
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t used = tail - head_.load(std::memory_order_acquire);
  const std::size_t place = tail % capacity_;
  // A record that does not fit before the ring's end goes to its beginning.
  const std::size_t skipped = capacity_ - place < record ? capacity_ - place : 0;
  if (used + skipped + record > capacity_) return false;
  if (!ring_) ring_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
  if (skipped >= kHeader) {
    const Header mark{kSkip, 0, 0};
    std::memcpy(ring_.get() + place, &mark, kHeader);
  }
  tail += skipped;
  const Header header{static_cast<std::uint32_t>(bytes.size()), kNoLimit,
                      (now ? *now : Clock::now()).time_since_epoch().count()};
  std::uint8_t* const at = ring_.get() + tail % capacity_;
  std::memcpy(at, &header, kHeader);
  if (!bytes.empty()) std::memcpy(at + kHeader, bytes.data(), bytes.size());
  added_.fetch_add(1, std::memory_order_relaxed);
  tail_.store(tail + record, std::memory_order_release);  // the record is complete before the taker sees it
  return true;
}

std::uint64_t DatagramQueue::record_at(std::uint64_t at) const {
  const std::size_t place = at % capacity_;
  const std::size_t left = capacity_ - place;
  if (left < kHeader) return at + left;
  std::uint32_t size = 0;
  std::memcpy(&size, ring_.get() + place, sizeof size);
  return size == kSkip ? at + left : at;
}

DatagramQueue::Header DatagramQueue::header_at(std::uint64_t at) const {
  Header header;
  std::memcpy(&header, ring_.get() + at % capacity_, kHeader);
  return header;
}

void DatagramQueue::take(std::uint64_t at) {
  taken_.fetch_add(1, std::memory_order_acq_rel);
  head_.store(at + record_bytes(header_at(at).size), std::memory_order_release);  // the room may be filled again
}

std::span<const std::uint8_t> DatagramQueue::front() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return {};
  const std::uint64_t at = record_at(head);
  return {ring_.get() + at % capacity_ + kHeader, header_at(at).size};
}

void DatagramQueue::pop() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return;
  take(record_at(head));
}

void DatagramQueue::held_back(Clock::time_point now, Clock::duration max_age) {
  // In whole microseconds, rounded up: a datagram never goes before its limit.
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(std::max(max_age, Clock::duration::zero()));
  const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(micros.count(), kNoLimit - 1));
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  std::uint64_t at = std::max(limited_, head_.load(std::memory_order_relaxed));
  while (at != tail) {
    at = record_at(at);
    const Header header = header_at(at);
    if (Clock::time_point{Clock::duration(header.queued)} > now) break;  // not yet waiting then
    std::memcpy(ring_.get() + at % capacity_ + offsetof(Header, max_age_us), &limit, sizeof limit);
    at += record_bytes(header.size);
  }
  limited_ = at;
}

std::span<const std::uint8_t> DatagramQueue::fresh_front(Clock::time_point now) {
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (std::uint64_t head = head_.load(std::memory_order_relaxed); head != tail;
       head = head_.load(std::memory_order_relaxed)) {
    const std::uint64_t at = record_at(head);
    const Header header = header_at(at);
    const Clock::time_point queued{Clock::duration(header.queued)};
    if (header.max_age_us == kNoLimit || now - queued < std::chrono::microseconds(header.max_age_us)) {
      return {ring_.get() + at % capacity_ + kHeader, header.size};
    }
    ++expired_;
    take(at);
  }
  return {};
}

std::optional<DatagramQueue::Clock::time_point> DatagramQueue::oldest() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
  return Clock::time_point{Clock::duration(header_at(record_at(head)).queued)};
}

void DatagramQueue::clear() {
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  while (head_.load(std::memory_order_relaxed) != tail) pop();
}

}  // namespace tavrin::quic::detail
