#pragma once
// The bytes a stream holds on this side: what the application wrote and the peer has not yet
// acknowledged, and what arrived and the application has not yet read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace tavrin::quic::detail {

// The QUIC library sends from this memory and sends it again when it is lost, so bytes stay
// where they are until acknowledged: chunks never grow beyond the capacity they were made
// with, and a chunk is freed only once all of it is acknowledged.
class SendBuffer {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  void append(std::span<const std::uint8_t> bytes);
  // Up to `max` vectors over the bytes not yet handed to the library.
  std::size_t unsent_vectors(ngtcp2_vec* out, std::size_t max) const;
  void mark_sent(std::size_t n) { sent_ += n; }
  // The peer has acknowledged every byte below `offset`.
  void acknowledge(std::uint64_t offset);
  void clear();

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::size_t unsent() const { return static_cast<std::size_t>(end_ - sent_); }
  std::size_t unacknowledged() const { return static_cast<std::size_t>(end_ - acked_); }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::uint64_t base_ = 0;  // stream offset of the first chunk's first byte
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

// What arrived goes back to back into chunks of a fixed capacity, not one allocation per
// packet: the endpoint's thread fills them and the reader's thread empties them, and memory
// freed on another thread than the one that took it is costly. A chunk read to its end is
// kept for the next one.
class ReceiveBuffer {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  void push(std::span<const std::uint8_t> bytes);
  // Moves up to out.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  // Drops everything, memory included; returns how many bytes were dropped.
  std::size_t clear();
  std::size_t size() const { return size_; }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::vector<std::uint8_t> spare_;
  std::size_t front_used_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavrin::quic::detail
