#include "quic/datagram_queue.h"

#include <cstring>

namespace tavrin::quic::detail {

bool DatagramQueue::push(std::span<const std::uint8_t> bytes, std::optional<Clock::time_point> now) {
  if (bytes.size() > kSlotBytes) return false;
  std::lock_guard lock(producers_);
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kSlots) return false;
  if (!slots_) slots_ = std::make_unique_for_overwrite<Slot[]>(kSlots);
  Slot& slot = slots_[tail % kSlots];
  slot.size = bytes.size();
  slot.queued = now ? *now : Clock::now();
  if (!bytes.empty()) std::memcpy(slot.bytes, bytes.data(), bytes.size());
  tail_.store(tail + 1, std::memory_order_release);  // the slot is complete before the taker sees it
  return true;
}

std::span<const std::uint8_t> DatagramQueue::front() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return {};
  const Slot& slot = slots_[head % kSlots];
  return {slot.bytes, slot.size};
}

void DatagramQueue::pop() {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return;
  head_.store(head + 1, std::memory_order_release);  // the slot may be filled again from here on
}

std::span<const std::uint8_t> DatagramQueue::fresh_front(Clock::time_point now) {
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t first = head;
  while (head != tail) {
    const Clock::time_point queued = slots_[head % kSlots].queued;
    if (queued > held_back_ || now - queued < max_age_) break;
    ++head;
  }
  if (head != first) {
    expired_ += head - first;
    head_.store(head, std::memory_order_release);
  }
  if (head == tail) return {};
  const Slot& slot = slots_[head % kSlots];
  return {slot.bytes, slot.size};
}

std::optional<DatagramQueue::Clock::time_point> DatagramQueue::oldest() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
  return slots_[head % kSlots].queued;
}

void DatagramQueue::clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

std::size_t DatagramQueue::size() const {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
}

}  // namespace tavrin::quic::detail
