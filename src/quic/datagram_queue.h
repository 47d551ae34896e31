#pragma once
// The datagrams an application handed over and the connection has not yet written into a
// packet: a ring of fixed slots, allocated once and reused, so a datagram costs one copy and no
// allocation on its way. Any thread may add; only the endpoint's thread takes. A datagram
// that finds the ring full is dropped there and then, and one that has waited too long to be
// written is dropped when its turn comes: a late datagram is worth nothing to a stream of
// video or input.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace tavrin::quic::detail {

class DatagramQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Room for a whole frame of a 500 Mbps, 60 fps video stream handed over at once (about a
  // thousand datagrams), with some to spare.
  static constexpr std::size_t kSlots = 2048;
  // Larger than any datagram that fits into a packet of the largest path this transport uses.
  static constexpr std::size_t kSlotBytes = 1472;
  // How long a datagram that the congestion controller or the pacer holds back may wait: a
  // few milliseconds, well under a frame's interval even at 120 frames a second, so a frame
  // burst gets out whole while a datagram that could not go in time makes way for fresh ones.
  // One that was never held back is not dropped for its age: a thread that was late (a loaded
  // machine) is no reason to lose it.
  static constexpr Clock::duration kMaxAge = std::chrono::milliseconds(5);

  // Endpoint's thread, before the first datagram: the age limit for this queue (kMaxAge
  // unless the connection's settings say otherwise).
  void set_max_age(Clock::duration age) { max_age_ = age; }
  Clock::duration max_age() const { return max_age_; }

  // Any thread. False when the datagram was dropped: the ring is full, or it does not fit a
  // slot. `now`: when it was handed over (nothing: the moment it lands in its slot).
  bool push(std::span<const std::uint8_t> bytes, std::optional<Clock::time_point> now = std::nullopt);
  // Endpoint's thread: the oldest datagram (none, with no data at all, when there is none),
  // and taking it out.
  std::span<const std::uint8_t> front() const;
  void pop();
  // Endpoint's thread: the connection could not write the oldest datagram at `now`; every
  // datagram then waiting has been held back.
  void held_back(Clock::time_point now) { held_back_ = now; }
  // Endpoint's thread: drops the datagrams that were held back and have waited max_age() or
  // longer at `now`, then gives the oldest one left (none, with no data at all, when nothing
  // is left).
  std::span<const std::uint8_t> fresh_front(Clock::time_point now);
  // Endpoint's thread: when the oldest datagram was handed over; nothing when none waits.
  std::optional<Clock::time_point> oldest() const;
  // Endpoint's thread: drops everything waiting.
  void clear();
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Endpoint's thread: how many datagrams were dropped for their age so far.
  std::size_t expired() const { return expired_; }

 private:
  struct Slot {
    // Not initialised: a slot's page becomes resident only once a datagram is written there.
    std::size_t size;
    Clock::time_point queued;
    std::uint8_t bytes[kSlotBytes];
  };
  std::mutex producers_;  // one adder at a time; the taker needs no lock
  std::unique_ptr<Slot[]> slots_;  // made by the first push
  std::atomic<std::size_t> head_{0};  // the next slot to take; moved by the taker only
  std::atomic<std::size_t> tail_{0};  // the next slot to fill; moved by adders only
  std::size_t expired_ = 0;
  Clock::duration max_age_ = kMaxAge;
  Clock::time_point held_back_{};  // the last time the oldest datagram could not be written
};

}  // namespace tavrin::quic::detail
