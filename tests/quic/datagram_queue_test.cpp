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

TEST(DatagramQueue, KeepsOrderDropsWhatFindsItFullAndReusesSlots) {
  DatagramQueue queue;
  EXPECT_TRUE(queue.empty());
  for (std::size_t i = 0; i < DatagramQueue::kSlots; ++i) {
    EXPECT_TRUE(queue.push(datagram(1 + i % 1000, static_cast<std::uint8_t>(i))));
  }
  // Full: the newcomer is dropped, the waiting ones stay.
  EXPECT_FALSE(queue.push(datagram(10, 0xff)));
  EXPECT_EQ(queue.size(), DatagramQueue::kSlots);
  for (std::size_t i = 0; i < DatagramQueue::kSlots / 2; ++i) {
    const auto front = queue.front();
    ASSERT_EQ(front.size(), 1 + i % 1000);
    EXPECT_EQ(front[0], static_cast<std::uint8_t>(i));
    queue.pop();
  }
  // Freed slots take new datagrams, which come after the older ones.
  EXPECT_TRUE(queue.push(datagram(DatagramQueue::kSlotBytes, 0xab)));
  EXPECT_EQ(queue.front()[0], static_cast<std::uint8_t>(DatagramQueue::kSlots / 2));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.front().empty());
}

TEST(DatagramQueue, RefusesWhatDoesNotFitASlot) {
  DatagramQueue queue;
  EXPECT_FALSE(queue.push(datagram(DatagramQueue::kSlotBytes + 1, 1)));
  EXPECT_TRUE(queue.empty());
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
  EXPECT_GE(taken, DatagramQueue::kSlots);
}

}  // namespace
}  // namespace tavrin::quic::detail
