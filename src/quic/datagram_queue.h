#pragma once
// The datagrams an application handed over and the connection has not yet written into a
// packet: one ring of bytes, allocated once and reused, so a datagram costs one copy and no
// allocation on its way, and the queue holds at most a fixed number of bytes however small or
// large the datagrams are. Any thread may add; only the endpoint's thread takes. A datagram
// that finds the ring full is dropped there and then, and one that was held back and has
// waited too long to be written is dropped when its turn comes: a late datagram is worth
// nothing to a stream of video or input. How long is too long is each datagram's own: the
// path's limit when the window first held it back.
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
  // What the ring holds, datagrams and their bookkeeping together: two frames of a 500 Mbps,
  // 60 fps video stream (about 1 MB each) handed over at once.
  static constexpr std::size_t kCapacity = 2 * 1024 * 1024;
  // Larger than any datagram that fits into a packet of the largest path this transport uses.
  static constexpr std::size_t kMaxDatagram = 1472;
  // How long a held-back datagram may wait when the connection does not say (it follows the
  // path's round trip, TransportConfig::datagram_max_age).
  static constexpr Clock::duration kMaxAge = std::chrono::milliseconds(5);

  // `capacity`: the ring's bytes (a multiple of 8, room for the largest datagram at least).
  explicit DatagramQueue(std::size_t capacity = kCapacity);
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // The bytes one datagram of `size` bytes takes in the ring.
  static constexpr std::size_t record_bytes(std::size_t size) { return kHeader + (size + 7) / 8 * 8; }

  // Any thread. False when the datagram was dropped: the ring has no room for it, or it is
  // larger than any packet. `now`: when it was handed over (nothing: the moment it is added).
  bool push(std::span<const std::uint8_t> bytes, std::optional<Clock::time_point> now = std::nullopt);
  // Endpoint's thread: the oldest datagram (none, with no data at all, when there is none),
  // and taking it out.
  std::span<const std::uint8_t> front();
  void pop();
  // Endpoint's thread: the connection could not write the oldest datagram at `now`; every
  // datagram then waiting (handed over at `now` or before) has been held back. Each one held
  // back for the first time may wait `max_age` from when it was handed over; one held back
  // before keeps the limit it was given then.
  void held_back(Clock::time_point now, Clock::duration max_age = kMaxAge);
  // Endpoint's thread: drops the datagrams that were held back and have waited their limit
  // or longer at `now`, then gives the oldest one left (none, with no data at all, when
  // nothing is left).
  std::span<const std::uint8_t> fresh_front(Clock::time_point now);
  // Endpoint's thread: when the oldest datagram was handed over; nothing when none waits.
  std::optional<Clock::time_point> oldest();
  // Endpoint's thread: drops everything waiting.
  void clear();
  // Any thread: the datagrams waiting, and the ring's bytes they take.
  // (What was taken is read first: it never runs ahead of what was added.)
  std::size_t size() const {
    const std::size_t taken = taken_.load(std::memory_order_acquire);
    return added_.load(std::memory_order_acquire) - taken;
  }
  std::size_t bytes() const {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    return tail_.load(std::memory_order_acquire) - head;
  }
  bool empty() const { return bytes() == 0; }
  // Endpoint's thread: how many datagrams were dropped for their age so far.
  std::size_t expired() const { return expired_; }

 private:
  // Each datagram is a record: its size, its age limit and when it was handed over, then its
  // bytes, padded to 8. A record never wraps: one that does not fit before the ring's end
  // starts at its beginning, and the rest of the lap is skipped (marked, when there is room
  // for a mark). Adders write a whole record; the taker alone then sets its limit.
  static constexpr std::size_t kHeader = 16;
  static constexpr std::uint32_t kSkip = UINT32_MAX;
  // The limit of a datagram not yet held back.
  static constexpr std::uint32_t kNoLimit = UINT32_MAX;
  struct Header {
    std::uint32_t size;
    std::uint32_t max_age_us;  // kNoLimit, or microseconds since it was handed over
    Clock::rep queued;
  };
  static_assert(sizeof(Header) == kHeader);

  // The ring's position `at`, past a skipped end of the lap.
  std::uint64_t record_at(std::uint64_t at) const;
  Header header_at(std::uint64_t at) const;
  void take(std::uint64_t at);  // taker: the record at `at` is done with

  const std::size_t capacity_;
  std::mutex adders_;  // one adder at a time; the taker needs no lock
  std::unique_ptr<std::uint8_t[]> ring_;  // made by the first push
  // Byte positions that only grow; the ring's place is the position modulo its capacity.
  std::atomic<std::uint64_t> head_{0};  // the next record to take; moved by the taker only
  std::atomic<std::uint64_t> tail_{0};  // where the next record goes; moved by adders only
  std::atomic<std::size_t> added_{0};
  std::atomic<std::size_t> taken_{0};
  std::size_t expired_ = 0;
  // Taker: where the first record not yet held back may be; every record before it has its
  // limit, so each record is walked over once by held_back().
  std::uint64_t limited_ = 0;
};

}  // namespace tavrin::quic::detail
