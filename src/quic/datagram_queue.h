#pragma once
// The datagrams an application handed over and the connection has not yet written into a
// packet: a ring of fixed slots, allocated once and reused, so a datagram costs one copy and no
// allocation on its way. Any thread may add; only the endpoint's thread takes. A datagram
// that finds the ring full is dropped there and then: the connection cannot carry it in time,
// and a late datagram is worth nothing to a stream of video or input.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace tavrin::quic::detail {

class DatagramQueue {
 public:
  // Room for a quarter of a second of a 1,000-a-second stream.
  static constexpr std::size_t kSlots = 256;
  // Larger than any datagram that fits into a packet of the largest path this transport uses.
  static constexpr std::size_t kSlotBytes = 1472;

  // Any thread. False when the datagram was dropped: the ring is full, or it does not fit a
  // slot.
  bool push(std::span<const std::uint8_t> bytes);
  // Endpoint's thread: the oldest datagram (empty when there is none), and taking it out.
  std::span<const std::uint8_t> front() const;
  void pop();
  // Endpoint's thread: drops everything waiting.
  void clear();
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Slot {
    std::size_t size = 0;
    std::uint8_t bytes[kSlotBytes];
  };
  std::mutex producers_;  // one adder at a time; the taker needs no lock
  std::unique_ptr<Slot[]> slots_;  // made by the first push
  std::atomic<std::size_t> head_{0};  // the next slot to take; moved by the taker only
  std::atomic<std::size_t> tail_{0};  // the next slot to fill; moved by adders only
};

}  // namespace tavrin::quic::detail
