/*
 * Checks the stream byte stores. The send side hands out bytes as ngtcp2 vectors that must keep
 * their address while later appends grow the buffer, counts unsent and unacknowledged bytes, and
 * drops bytes as the acknowledged offset rises. The receive side hands bytes back in push order
 * across chunk edges, including after being read empty and filled again.
 */
#include "quic/stream_buffers.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tavrin::quic::detail {
namespace {

std::vector<std::uint8_t> counting(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
  return bytes;
}

// The QUIC library keeps pointers into what it was handed until the peer acknowledges it;
// later writes must not move those bytes.
TEST(SendBuffer, HandedOutBytesStayPutUntilAcknowledged) {
  SendBuffer buffer;
  buffer.append(counting(1000));
  ngtcp2_vec first[4];
  ASSERT_EQ(buffer.unsent_vectors(first, 4), 1u);
  const std::uint8_t* handed = first[0].base;
  buffer.mark_sent(first[0].len);
  // 100 appends of 3,000 bytes continue the count from 1,000, so unsent becomes 300,000 and
  // unacknowledged 301,000, the 1,000 sent but unacknowledged bytes included.
  for (int i = 0; i < 100; ++i) buffer.append(counting(3000, 1000 + i * 3000));
  EXPECT_EQ(handed[999], static_cast<std::uint8_t>(999));
  EXPECT_EQ(buffer.unsent(), 300'000u);
  EXPECT_EQ(buffer.unacknowledged(), 301'000u);

  // The unsent bytes come out in order, across chunk boundaries.
  std::size_t offset = 1000;
  while (buffer.unsent() > 0) {
    ngtcp2_vec vecs[3];
    const std::size_t n = buffer.unsent_vectors(vecs, 3);
    ASSERT_GT(n, 0u);
    for (std::size_t v = 0; v < n; ++v) {
      for (std::size_t i = 0; i < vecs[v].len; ++i) {
        ASSERT_EQ(vecs[v].base[i], static_cast<std::uint8_t>(offset + i)) << offset + i;
      }
      offset += vecs[v].len;
      buffer.mark_sent(vecs[v].len);
    }
  }
  EXPECT_EQ(offset, 301'000u);

  // acknowledge takes a running offset, not a count: 301,000 minus 200,000 leaves 101,000.
  buffer.acknowledge(200'000);
  EXPECT_EQ(buffer.unacknowledged(), 101'000u);
  buffer.acknowledge(100);  // acknowledgements never go back
  EXPECT_EQ(buffer.unacknowledged(), 101'000u);
  buffer.acknowledge(301'000);
  EXPECT_EQ(buffer.unacknowledged(), 0u);
  // A fully acknowledged buffer takes new bytes again as unsent.
  buffer.append(counting(5));
  EXPECT_EQ(buffer.unsent(), 5u);
}

TEST(ReceiveBuffer, ReadsInArrivalOrderInAnyPieces) {
  ReceiveBuffer buffer;
  buffer.push(counting(10));
  buffer.push(counting(10, 10));
  std::array<std::uint8_t, 7> out{};
  // read copies the smaller of the output size and what is buffered: 20 pushed and two reads of 7
  // leave 6, which clear then reports dropping.
  EXPECT_EQ(buffer.read(out), 7u);
  EXPECT_EQ(out[6], 6);
  EXPECT_EQ(buffer.read(out), 7u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[6], 13);
  EXPECT_EQ(buffer.size(), 6u);
  EXPECT_EQ(buffer.clear(), 6u);
  EXPECT_EQ(buffer.read(out), 0u);
}

// Pieces of every size, across the chunks the bytes are kept in, and a buffer read empty and
// filled again keep their order.
TEST(ReceiveBuffer, KeepsOrderAcrossChunksAndRefills) {
  ReceiveBuffer buffer;
  std::size_t pushed = 0, read = 0;
  std::vector<std::uint8_t> out(3 * ReceiveBuffer::kChunk);
  // Piece sizes fall just below and just above one chunk, so pushes start and end on chunk edges,
  // and reads from 1 byte up to three chunks split them again.
  const std::size_t pieces[] = {1, 1452, ReceiveBuffer::kChunk - 1, ReceiveBuffer::kChunk + 7, 3};
  const std::size_t reads[] = {5000, 1, ReceiveBuffer::kChunk, out.size()};
  for (int round = 0; round < 40; ++round) {
    const std::size_t piece = pieces[round % std::size(pieces)];
    buffer.push(counting(piece, pushed));
    pushed += piece;
    const std::size_t want = std::min(reads[round % std::size(reads)], out.size());
    const std::size_t n = buffer.read(std::span(out).first(want));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(read + i)) << read + i;
    read += n;
    // After each round the buffer holds exactly everything pushed minus everything read.
    ASSERT_EQ(buffer.size(), pushed - read);
  }
  while (buffer.size() > 0) {
    const std::size_t n = buffer.read(out);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(read + i)) << read + i;
    read += n;
  }
  EXPECT_EQ(read, pushed);
  // After the buffer is read empty, a new push of the values 9 to 12 reads back on its own; read
  // returns 4 although tail has room for 8.
  buffer.push(counting(4, 9));
  std::array<std::uint8_t, 8> tail{};
  EXPECT_EQ(buffer.read(tail), 4u);
  EXPECT_EQ(tail[3], 12);
}

}  // namespace
}  // namespace tavrin::quic::detail
