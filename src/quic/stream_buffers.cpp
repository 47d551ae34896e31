#include "quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace tavrin::quic::detail {

void SendBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back().reserve(kChunk);
    }
    auto& chunk = chunks_.back();
    const std::size_t n = std::min(bytes.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    end_ += n;
  }
}

std::size_t SendBuffer::unsent_vectors(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t chunk_start = base_;
  for (const auto& chunk : chunks_) {
    if (count == max) break;
    const std::uint64_t chunk_end = chunk_start + chunk.size();
    if (chunk_end > sent_) {
      const std::size_t skip = sent_ > chunk_start ? static_cast<std::size_t>(sent_ - chunk_start) : 0;
      out[count].base = const_cast<std::uint8_t*>(chunk.data() + skip);
      out[count].len = chunk.size() - skip;
      ++count;
    }
    chunk_start = chunk_end;
  }
  return count;
}

void SendBuffer::acknowledge(std::uint64_t offset) {
  acked_ = std::max(acked_, std::min(offset, end_));
  // Once all of a chunk is acknowledged the library no longer reads it. A partly filled last
  // chunk may go too: the next write simply starts a new one.
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

void SendBuffer::clear() {
  chunks_.clear();
  base_ = end_;
  acked_ = end_;
  sent_ = end_;
}

void ReceiveBuffer::push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      auto& chunk = chunks_.emplace_back(std::move(spare_));
      spare_ = {};
      chunk.clear();
      chunk.reserve(kChunk);
    }
    auto& chunk = chunks_.back();
    const std::size_t n = std::min(bytes.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    size_ += n;
  }
}

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && size_ > copied) {
    auto& front = chunks_.front();
    const std::size_t n = std::min(out.size() - copied, front.size() - front_used_);
    std::memcpy(out.data() + copied, front.data() + front_used_, n);
    copied += n;
    front_used_ += n;
    if (front_used_ == front.size()) {
      front_used_ = 0;
      if (chunks_.size() == 1) {
        front.clear();  // the last chunk: filled again from its start
      } else {
        if (spare_.capacity() == 0) spare_ = std::move(front);
        chunks_.pop_front();
      }
    }
  }
  size_ -= copied;
  return copied;
}

std::size_t ReceiveBuffer::clear() {
  const std::size_t dropped = size_;
  chunks_.clear();
  spare_ = {};
  front_used_ = 0;
  size_ = 0;
  return dropped;
}

}  // namespace tavrin::quic::detail
