// The ring that holds datagrams until they are written into packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
