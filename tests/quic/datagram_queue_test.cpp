// The ring that holds datagrams until they are written into packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quic/datagram_queue.h"

namespace tavrin::quic::detail {
namespace {

std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

// The ring holds a fixed number of bytes: how many datagrams fit depends on their size, a
// datagram that finds too little room is dropped while the waiting ones stay, and room that
// was taken is used again, across the ring's end, with every datagram whole and in order.
TEST(DatagramQueue, HoldsAFixedNumberOfBytesAndReusesThem) {
  const struct {
    std::size_t capacity;
    std::size_t size;    // of every datagram
    std::size_t fits;    // how many fit into the empty ring
  } cases[] = {
      // The product's ring, with the tunnel's largest fragments and with tiny datagrams.
      {DatagramQueue::kCapacity, 1157, DatagramQueue::kCapacity / DatagramQueue::record_bytes(1157)},
      {DatagramQueue::kCapacity, 8, DatagramQueue::kCapacity / DatagramQueue::record_bytes(8)},
      {DatagramQueue::record_bytes(1472) * 3, 1472, 3},
      {DatagramQueue::record_bytes(1472) * 3, 1000, 4},  // 3 x 1488 bytes hold 4 x 1016
      {DatagramQueue::record_bytes(1472) * 3, 0, DatagramQueue::record_bytes(1472) * 3 / DatagramQueue::record_bytes(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " bytes, datagrams of " << c.size);
    DatagramQueue queue(c.capacity);
    EXPECT_TRUE(queue.empty());
    std::size_t added = 0;
    while (queue.push(datagram(c.size, static_cast<std::uint8_t>(added)))) ++added;
    EXPECT_EQ(added, c.fits);
    EXPECT_EQ(queue.size(), c.fits);
    EXPECT_LE(queue.bytes(), c.capacity);
    // Taking and adding in turn walks the ring round several times; every datagram comes
    // out whole and in the order it went in, whatever its size.
    std::size_t taken = 0;
    for (std::size_t turn = 0; turn < 3 * c.fits + 50; ++turn) {
      const auto front = queue.front();
      ASSERT_EQ(front.size(), c.size) << taken;
      EXPECT_TRUE(std::all_of(front.begin(), front.end(), [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(taken); }));
      queue.pop();
      ++taken;
      EXPECT_TRUE(queue.push(datagram(c.size, static_cast<std::uint8_t>(added)))) << added;
      ++added;
    }
    EXPECT_EQ(queue.size(), c.fits);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.front().empty());
  }
}

// A whole frame of a 500 Mbps, 60 fps stream (1.04 MB, in fragments of 1150 bytes) fits, and
// nearly a second one.
TEST(DatagramQueue, TheRingHoldsAFrameOfAFastStream) {
  DatagramQueue queue;
  const std::size_t frame = 500'000'000 / 8 / 60;
  std::size_t payload = 0;
  while (queue.push(datagram(1157, 0))) payload += 1150;
  EXPECT_GT(payload, frame * 19 / 10);
}

// Datagrams of mixed sizes share the ring: each takes what it needs, a large one that finds
// too little room is refused while a small one still fits, and the ring's end is crossed
// with every datagram whole.
TEST(DatagramQueue, MixedSizesShareTheRing) {
  DatagramQueue queue(DatagramQueue::record_bytes(1472) * 4);
  std::vector<std::size_t> waiting;
  std::size_t next = 0;
  const std::size_t sizes[] = {1472, 7, 300, 1157, 0, 1, 999, 64, 1200};
  for (int round = 0; round < 200; ++round) {
    const std::size_t size = sizes[round % std::size(sizes)];
    const bool room = queue.bytes() + DatagramQueue::record_bytes(size) <= DatagramQueue::record_bytes(1472) * 4;
    const bool added = queue.push(datagram(size, static_cast<std::uint8_t>(next)));
    // It fits when the ring has room for it before its end, or at its start.
    if (!room) {
      EXPECT_FALSE(added) << round;
    }
    if (added) waiting.push_back(next);
    ++next;
    EXPECT_EQ(queue.size(), waiting.size());
    if (round % 3 == 2 || !added) {
      // Take one: the oldest, whole.
      const auto front = queue.front();
      ASSERT_FALSE(waiting.empty());
      const std::size_t expected = sizes[waiting.front() % std::size(sizes)];
      ASSERT_EQ(front.size(), expected) << round;
      EXPECT_TRUE(std::all_of(front.begin(), front.end(),
                              [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(waiting.front()); }));
      queue.pop();
      waiting.erase(waiting.begin());
    }
  }
  EXPECT_GT(next - waiting.size(), 100u);
}

TEST(DatagramQueue, RefusesWhatDoesNotFitAPacket) {
  DatagramQueue queue;
  EXPECT_FALSE(queue.push(datagram(DatagramQueue::kMaxDatagram + 1, 1)));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.push(datagram(DatagramQueue::kMaxDatagram, 1)));
}

// A datagram that the connection held back goes by its age once it has waited kMaxAge: those
// handed over since stay, in order, and an empty datagram is one too. One that was never held
// back (the endpoint's thread was late) is not dropped for its age.
TEST(DatagramQueue, DropsWhatWasHeldBackTooLongAndKeepsTheRest) {
  using Clock = DatagramQueue::Clock;
  using std::chrono::nanoseconds;
  const auto start = Clock::time_point(std::chrono::hours(1));
  const auto age = DatagramQueue::kMaxAge;
  DatagramQueue queue;
  EXPECT_EQ(queue.fresh_front(start).data(), nullptr);
  EXPECT_FALSE(queue.oldest());
  ASSERT_TRUE(queue.push(datagram(10, 1), start));
  ASSERT_TRUE(queue.push(datagram(10, 2), start + age / 2));
  ASSERT_TRUE(queue.push(datagram(0, 0), start + age * 3 / 4));
  ASSERT_TRUE(queue.push(datagram(10, 4), start + age));

  const struct {
    std::optional<Clock::duration> held_back;  // since `start`, before looking
    Clock::duration at;                        // since `start`
    std::size_t left;
    int first;  // the oldest one left; -1: the empty one
  } steps[] = {
      {{}, 10 * age, 4, 1},                              // never held back: nothing goes
      {age / 4, age - nanoseconds(1), 4, 1},             // held back, but not yet too old
      {{}, age, 3, 2},                                   // the first one's time is up
      {{}, age / 2 + age, 3, 2},                         // the second was not yet waiting then
      {age * 3 / 4, age / 2 + age, 2, -1},               // now it was: it goes
      {{}, age * 3 / 4 + age, 1, 4},                     // so does the empty one, which was there too
      {{}, 10 * age, 1, 4},                              // the last came after: it stays
  };
  for (const auto& step : steps) {
    if (step.held_back) queue.held_back(start + *step.held_back);
    const auto front = queue.fresh_front(start + step.at);
    EXPECT_EQ(queue.size(), step.left);
    // The oldest one left tells when it was handed over.
    const Clock::duration handed_over[] = {Clock::duration{}, age / 2, age * 3 / 4, age};
    EXPECT_EQ(queue.oldest(), start + handed_over[4 - step.left]);
    ASSERT_NE(front.data(), nullptr);
    if (step.first < 0) {
      EXPECT_TRUE(front.empty());
    } else {
      ASSERT_EQ(front.size(), 10u);
      EXPECT_EQ(front[0], step.first);
    }
  }
  EXPECT_EQ(queue.expired(), 3u);
  queue.held_back(start + age);
  EXPECT_EQ(queue.fresh_front(start + 2 * age).data(), nullptr);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.expired(), 4u);
}

// A datagram's age limit is the path's when the window first held it back: a later hold-back
// under a shorter limit (the round trip fell) neither cuts the life of one already waiting
// nor, under a longer limit, stretches it; the datagrams it holds back first take its limit.
TEST(DatagramQueue, EachDatagramKeepsTheLimitOfItsFirstHoldBack) {
  using Clock = DatagramQueue::Clock;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const auto start = Clock::time_point(std::chrono::hours(1));
  DatagramQueue queue;
  ASSERT_TRUE(queue.push(datagram(10, 1), start));
  queue.held_back(start, milliseconds(300));
  ASSERT_TRUE(queue.push(datagram(10, 2), start + milliseconds(1)));
  queue.held_back(start + milliseconds(2), microseconds(28'700));
  auto front = queue.fresh_front(start + milliseconds(31));
  ASSERT_EQ(front.size(), 10u) << "the first was dropped under the later, shorter limit";
  EXPECT_EQ(front[0], 1);
  EXPECT_EQ(queue.size(), 2u);

  // Both are held back again under a longer limit: neither's changes.
  queue.held_back(start + milliseconds(32), milliseconds(500));
  front = queue.fresh_front(start + milliseconds(300) - microseconds(1));
  ASSERT_EQ(front.size(), 10u);
  EXPECT_EQ(front[0], 1);
  // Its own limit ends: it goes, and so does the second, whose shorter one ended long ago.
  EXPECT_EQ(queue.fresh_front(start + milliseconds(300)).data(), nullptr);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.expired(), 2u);

  // The second, taken before its time is up, leaves the third its own limit.
  ASSERT_TRUE(queue.push(datagram(10, 3), start + milliseconds(400)));
  ASSERT_TRUE(queue.push(datagram(10, 4), start + milliseconds(401)));
  queue.held_back(start + milliseconds(401), milliseconds(20));
  front = queue.fresh_front(start + milliseconds(410));
  ASSERT_EQ(front.size(), 10u);
  EXPECT_EQ(front[0], 3);
  queue.pop();
  ASSERT_TRUE(queue.push(datagram(10, 5), start + milliseconds(411)));
  queue.held_back(start + milliseconds(411), milliseconds(100));
  front = queue.fresh_front(start + milliseconds(425));
  ASSERT_EQ(front.size(), 10u);
  EXPECT_EQ(front[0], 5) << "the fourth outlived its limit of 20 ms";
  EXPECT_EQ(queue.expired(), 3u);
}

// Several threads add while one takes: every datagram taken is whole.
TEST(DatagramQueue, AddersOnManyThreadsAndOneTaker) {
  DatagramQueue queue;
  constexpr int kAdders = 3;
  constexpr int kPerThread = 20000;
  std::atomic<int> finished{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&queue, &finished, t] {
      for (int i = 0; i < kPerThread; ++i) (void)queue.push(datagram(100 + t, static_cast<std::uint8_t>(t)));
      ++finished;
    });
  }
  std::size_t taken = 0;
  bool whole = true;
  while (finished < kAdders || !queue.empty()) {
    if (queue.empty()) continue;
    const auto front = queue.front();
    const std::uint8_t t = front[0];
    whole = whole && front.size() == 100u + t &&
            std::all_of(front.begin(), front.end(), [t](std::uint8_t b) { return b == t; });
    queue.pop();
    ++taken;
  }
  for (auto& a : adders) a.join();
  EXPECT_TRUE(whole);
  // Every add succeeds until the ring is full, so at least a ring's worth was taken.
  EXPECT_GE(taken, DatagramQueue::kCapacity / DatagramQueue::record_bytes(102));
}

}  // namespace
}  // namespace tavrin::quic::detail
