#include "quic/datagram_queue.h"

#include <cstring>

namespace tavrin::quic::detail {

bool DatagramQueue::push(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kSlotBytes) return false;
  std::lock_guard lock(producers_);
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kSlots) return false;
  if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
  Slot& slot = slots_[tail % kSlots];
  slot.size = bytes.size();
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

void DatagramQueue::clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

std::size_t DatagramQueue::size() const {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
}

}  // namespace tavrin::quic::detail
