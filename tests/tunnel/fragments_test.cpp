/*
 * Tests the tunnel's datagram fragments. A seven-byte header carries channel, index, count and
 * message id. Payload sizes and fragment counts follow from the largest datagram. A reassembly
 * table joins fragments by channel and id, drops malformed ones, ages out partial messages and
 * keeps its size bounded. Every datagram goes through reassemble_datagram with an explicit time
 * offset from one start point, so the ages in each test are exact.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tunnel/fragments.h"

namespace tavrin::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Builds a datagram the way a sender would: the header first, then the payload.
Bytes fragment(std::uint8_t channel, std::uint8_t index, std::uint8_t count, std::uint32_t id, const Bytes& payload) {
  Bytes out(kFragmentHeaderSize);
  FragmentHeader{channel, index, count, id}.write_to(out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

class Reassembly : public ::testing::Test {
 protected:
  // From the tests below: a partial message expires at 500 ms (499 ms still completes). When the
  // table is full, entries older than 240 ms go first, and if none is that old, the table is
  // emptied.
  ReassemblyTable table{240ms, 500ms};
  Clock::time_point start = Clock::now();

  std::optional<ReassembledMessage> take(const Bytes& datagram, Clock::duration at = {}) {
    return reassemble_datagram(table, datagram, start + at);
  }
};

TEST(FragmentHeader, IsWrittenInWireOrder) {
  Bytes out(7);
  FragmentHeader{2, 3, 4, 0x01020304}.write_to(out.data());
  // The id is written big-endian after channel, index and count: 0x01020304 becomes 1, 2, 3, 4.
  EXPECT_EQ(out, (Bytes{2, 3, 4, 1, 2, 3, 4}));
  auto back = FragmentHeader::read_from(out.data());
  EXPECT_EQ(back.message_id, 0x01020304u);
  EXPECT_EQ(back.count, 4);
}

TEST(FragmentSizes, FollowTheLargestDatagram) {
  struct Case {
    std::optional<std::size_t> max_datagram;
    std::size_t message;
    std::size_t payload;
    std::size_t count;
  };
  // Payload is the largest datagram minus 7, capped at 1150: 1157 gives 1150, 1200 gives 1150,
  // 1000 gives 993. With 6 or no limit there is no room, so 0. Count rounds up: 16384 / 1150 =
  // 14.2 gives 15, and 4097 / 128 gives 33.
  const Case cases[] = {
      {1157, 1150, 1150, 1}, {1157, 1151, 1150, 2}, {1200, 16384, 1150, 15}, {1000, 16384, 993, 17},
      {135, 4096, 128, 32},  {135, 4097, 128, 33},  {134, 10, 127, 1},       {std::nullopt, 10, 0, 0},
      {6, 10, 0, 0},
  };
  for (const auto& c : cases) {
    const auto payload = fragment_payload_size(c.max_datagram);
    EXPECT_EQ(payload, c.payload);
    if (payload > 0) {
      EXPECT_EQ(fragment_count(c.message, payload), c.count);
    }
  }
}

TEST_F(Reassembly, DropsWhatIsNotAFragment) {
  const std::vector<Bytes> dropped = {
      Bytes(7, 0),                              // header only
      fragment(0, 0, 1, 1, filled(1151, 1)),    // 1158 bytes
      fragment(0, 1, 1, 1, filled(5, 1)),       // index equal to count
      fragment(0, 0, 0, 1, filled(5, 1)),       // count 0
      fragment(0, 0, 33, 1, filled(5, 1)),      // count 33
      fragment(3, 0, 1, 1, filled(5, 1)),       // channel 3
  };
  // 1158 bytes is one more than 7 + 1150. Valid channels are 0 to 2, and a count must be between 1
  // and 32.
  for (const auto& datagram : dropped) EXPECT_FALSE(take(datagram));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Reassembly, ASingleFragmentIsAMessageAtOnce) {
  // A count of 1 is returned at once and nothing is stored.
  EXPECT_EQ(take(fragment(2, 0, 1, 9, {0x42})), (ReassembledMessage{2, {0x42}}));
  EXPECT_EQ(take(fragment(0, 0, 1, 9, filled(1150, 7))), (ReassembledMessage{0, filled(1150, 7)}));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Reassembly, JoinsFragmentsInIndexOrderWhateverTheirArrival) {
  EXPECT_FALSE(take(fragment(1, 2, 3, 5, {3})));
  EXPECT_FALSE(take(fragment(1, 0, 3, 5, {1, 1})));
  EXPECT_FALSE(take(fragment(1, 0, 3, 5, {1, 1})));  // a repeat is stored once
  EXPECT_EQ(take(fragment(1, 1, 3, 5, {2})), (ReassembledMessage{1, {1, 1, 2, 3}}));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(take(fragment(1, 1, 3, 5, {2})));  // a late repeat starts a new partial message
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Reassembly, TheSameIdOnAnotherChannelIsAnotherMessage) {
  // Entries are keyed by channel and id together, so these two stay apart.
  EXPECT_FALSE(take(fragment(0, 0, 2, 5, {1})));
  EXPECT_FALSE(take(fragment(1, 1, 2, 5, {2})));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(take(fragment(0, 1, 2, 5, {3})), (ReassembledMessage{0, {1, 3}}));
}

TEST_F(Reassembly, ALateFragmentEndsItsMessage) {
  EXPECT_FALSE(take(fragment(0, 0, 2, 5, {1})));
  // At 500 ms the partial message is too old, so the entry is removed and this fragment does not
  // complete it.
  EXPECT_FALSE(take(fragment(0, 1, 2, 5, {2}), 500ms));
  EXPECT_EQ(table.size(), 0u);
  // The next fragment with the id starts afresh and needs every fragment again.
  EXPECT_FALSE(take(fragment(0, 1, 2, 5, {2}), 510ms));
  EXPECT_EQ(take(fragment(0, 0, 2, 5, {1}), 520ms), (ReassembledMessage{0, {1, 2}}));
}

TEST_F(Reassembly, JustBeforeTheAgeLimitStillCompletes) {
  EXPECT_FALSE(take(fragment(0, 0, 2, 5, {1})));
  EXPECT_TRUE(take(fragment(0, 1, 2, 5, {2}), 499ms));
}

TEST_F(Reassembly, ACountThatDisagreesEndsTheMessage) {
  EXPECT_FALSE(take(fragment(0, 0, 3, 5, {1})));
  // The second fragment claims 2 where the entry holds 3, so the entry is discarded together with
  // the fragment.
  EXPECT_FALSE(take(fragment(0, 1, 2, 5, {2})));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Reassembly, AFullTableLosesItsOldEntriesFirst) {
  for (std::uint32_t id = 0; id < 100; ++id) EXPECT_FALSE(take(fragment(0, 0, 2, id, {1})));
  for (std::uint32_t id = 100; id < 128; ++id) EXPECT_FALSE(take(fragment(0, 0, 2, id, {1}), 300ms));
  // 100 entries from time 0 and 28 from 300 ms fill the table at 128.
  EXPECT_EQ(table.size(), 128u);
  // At 300 ms the first 100 are 300 ms old, over 240, so they go: 28 + 1 = 29 remain.
  EXPECT_FALSE(take(fragment(0, 0, 2, 500, {1}), 300ms));
  EXPECT_EQ(table.size(), 29u);  // the 100 old ones went; the 28 young ones and the new one stay
  EXPECT_EQ(take(fragment(0, 1, 2, 120, {2}), 310ms), (ReassembledMessage{0, {1, 2}}));
}

TEST_F(Reassembly, AFullTableOfYoungEntriesIsEmptied) {
  for (std::uint32_t id = 0; id < 128; ++id) EXPECT_FALSE(take(fragment(0, 0, 2, id, {1}), 10ms));
  // Every entry is only 10 ms old, none over 240 ms, so the whole table is cleared to make room.
  EXPECT_FALSE(take(fragment(0, 0, 2, 1000, {1}), 20ms));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(take(fragment(0, 1, 2, 1000, {2}), 30ms), (ReassembledMessage{0, {1, 2}}));
}

TEST_F(Reassembly, AMessageAboveTheLargestSizeIsDropped) {
  // 15 fragments of 1150 bytes: 17250 bytes, more than a local datagram can be.
  for (std::uint8_t index = 0; index < 14; ++index) EXPECT_FALSE(take(fragment(0, index, 15, 1, filled(1150, 1))));
  // The fifteenth fragment makes 17250 bytes, over kMaxMessageSize, so nothing is returned and the
  // entry goes.
  EXPECT_FALSE(take(fragment(0, 14, 15, 1, filled(1150, 1))));
  EXPECT_EQ(table.size(), 0u);
  // 16384 bytes exactly arrive.
  for (std::uint8_t index = 0; index < 14; ++index) EXPECT_FALSE(take(fragment(0, index, 15, 2, filled(1150, 2))));
  // 14 × 1150 + 284 = 16384, exactly the largest message allowed.
  auto whole = take(fragment(0, 14, 15, 2, filled(284, 2)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes.size(), 16384u);
}

// Random datagrams, and fragments of real messages in random order with random damage, never
// crash the table, keep it bounded and never give more than a local datagram can hold.
TEST_F(Reassembly, RandomInputIsHandledSafely) {
  // A fixed seed makes every run feed the same sequence.
  std::mt19937 random(1213);
  std::uniform_int_distribution<int> byte(0, 255);
  Clock::duration now{};
  for (int round = 0; round < 20000; ++round) {
    // Time advances 0 to 2 ms per round, so entries live long enough to collide yet still age out.
    now += std::chrono::milliseconds(byte(random) % 3);
    Bytes datagram;
    if (round % 3 == 0) {
      // Every third round is pure noise: 0 to 1275 random bytes.
      datagram.resize(static_cast<std::size_t>(byte(random) * 5));
      for (auto& b : datagram) b = static_cast<std::uint8_t>(byte(random));
    } else {
      const auto count = static_cast<std::uint8_t>(1 + byte(random) % 32);
      // Well-formed headers with edges out of range: channel 3, index equal to count, 64 ids so
      // messages collide, and payloads up to 1276 bytes, past the 1150 limit.
      datagram = fragment(static_cast<std::uint8_t>(byte(random) % 4), static_cast<std::uint8_t>(byte(random) % (count + 1)),
                          count, static_cast<std::uint32_t>(byte(random) % 64),
                          filled(1 + static_cast<std::size_t>(byte(random)) * 5, 1));
    }
    auto message = take(datagram, now);
    if (message) {
      EXPECT_LE(message->bytes.size(), kMaxMessageSize);
      EXPECT_LE(message->channel, 2);
    }
    // However the input mixes, the table never grows past kReassemblySweepSize.
    EXPECT_LE(table.size(), kReassemblySweepSize);
  }
}

}  // namespace
}  // namespace tavrin::tunnel
