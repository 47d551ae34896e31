#pragma once
// Local UDP datagrams cross the tunnel as the connection's unreliable datagrams, cut into
// fragments that each begin with a seven-byte header:
//
//   channel (1) | index (1) | count (1) | message id (4, big-endian) | payload (0..1150)
//
// The receiving end joins a message's fragments again in a bounded table.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tavrin::tunnel {

inline constexpr std::size_t kChannelCount = 3;
inline constexpr std::size_t kFragmentHeaderSize = 7;
inline constexpr std::size_t kMaxFragmentPayload = 1150;
inline constexpr std::size_t kMinFragmentPayload = 128;
inline constexpr std::size_t kMaxFragments = 32;
inline constexpr std::size_t kMaxMessageSize = 16384;
// A full table is swept of old partial messages.
inline constexpr std::size_t kReassemblySweepSize = 128;

struct FragmentHeader {
  std::uint8_t channel = 0;
  std::uint8_t index = 0;
  std::uint8_t count = 0;
  std::uint32_t message_id = 0;

  void write_to(std::uint8_t* out) const;
  static FragmentHeader read_from(const std::uint8_t* in);
};

// The payload size of every fragment but the last, for the largest datagram the
// connection can send now (none: it sends none); 0 when it cannot carry a fragment.
std::size_t fragment_payload_size(std::optional<std::size_t> max_datagram);
// How many fragments a message of `size` bytes needs at payload size `payload` (> 0).
std::size_t fragment_count(std::size_t size, std::size_t payload);

// Message ids of one relay: shared by its three senders, taken atomically, wrapping.
class MessageIdCounter {
 public:
  std::uint32_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> next_{0};
};

// Player role: the last local sender on each channel, where the far end's messages go.
class LastSenders {
 public:
  void set(std::size_t channel, const asio::ip::udp::endpoint& sender) {
    std::lock_guard lock(mutex_);
    senders_[channel] = sender;
  }
  std::optional<asio::ip::udp::endpoint> get(std::size_t channel) const {
    std::lock_guard lock(mutex_);
    return senders_[channel];
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<asio::ip::udp::endpoint>, kChannelCount> senders_;
};

// A message whose fragments have not all arrived.
struct PartialMessage {
  // One per fragment, empty until it arrives (a fragment carries at least one byte).
  std::vector<std::vector<std::uint8_t>> slots;
  std::chrono::steady_clock::time_point created;
  std::uint8_t count = 0;
  std::uint8_t remaining = 0;
};

// The partial messages of one receiving relay, by (channel, message id). Owned by one task.
class ReassemblyTable {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // `sweep_age`: how old a partial message must be to go when the table is full;
  // `max_age`: a message not complete by then is dropped.
  ReassemblyTable(Duration sweep_age, Duration max_age) : sweep_age_(sweep_age), max_age_(max_age) {}

  std::size_t size() const { return entries_.size(); }

 private:
  friend std::optional<struct ReassembledMessage> reassemble_datagram(ReassemblyTable&, std::span<const std::uint8_t>,
                                                                      std::chrono::steady_clock::time_point);
  static std::uint64_t key(std::uint8_t channel, std::uint32_t id) { return (std::uint64_t{channel} << 32) | id; }
  std::unordered_map<std::uint64_t, PartialMessage> entries_;
  Duration sweep_age_;
  Duration max_age_;
};

struct ReassembledMessage {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const ReassembledMessage&) const = default;
};

// A message of one fragment, seen where it arrived: `payload` points into the datagram.
struct MessageView {
  std::uint8_t channel = 0;
  std::span<const std::uint8_t> payload;
};

// The whole message a received datagram carries when it is a well-formed fragment of a
// message of one fragment; nothing for anything else (a fragment of a longer message, or not
// a fragment at all). Such a message needs no table and no copy.
std::optional<MessageView> single_fragment_message(std::span<const std::uint8_t> datagram);

// Takes one received datagram: the whole message it completes, or nothing (a fragment
// kept for later, or a datagram dropped). `now` is the monotonic clock's reading.
std::optional<ReassembledMessage> reassemble_datagram(ReassemblyTable& table, std::span<const std::uint8_t> datagram,
                                                      std::chrono::steady_clock::time_point now);

}  // namespace tavrin::tunnel
