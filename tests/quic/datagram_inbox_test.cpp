// The inbox of received datagrams and the readers that wait on it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "quic/datagram_inbox.h"

namespace tavrin::quic::detail {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::uint8_t fill) { return std::vector<std::uint8_t>(3, fill); }

template <class Body>
void run(Body body) {
  asio::io_context context;
  bool done = false;
  asio::co_spawn(context, body(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  context.run_for(5s);
  EXPECT_TRUE(done);
}

TEST(DatagramInbox, AWaitingReaderGetsTheNextDatagramAndACancelledOneLeavesNothingBehind) {
  run([]() -> asio::awaitable<void> {
    auto inbox = std::make_shared<DatagramInbox>(2, 1 << 20);
    using namespace asio::experimental::awaitable_operators;
    // A reader whose deadline passes first: cancelled, and the datagram after it stays.
    const auto here = co_await asio::this_coro::executor;
    asio::steady_timer deadline(here, 20ms);
    auto read = inbox->next();
    auto raced = co_await (std::move(read) || deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    inbox->deliver(bytes(1));
    auto first = co_await inbox->next();
    EXPECT_TRUE(first && *first == bytes(1));
    // A reader that waits when the datagram comes.
    // Named first: g++ 12 destroys a lambda temporary of a co_await full-expression twice.
    const auto ex = co_await asio::this_coro::executor;
    auto later = [inbox]() -> asio::awaitable<void> {
      inbox->deliver(bytes(2));
      co_return;
    };
    asio::co_spawn(ex, later, asio::detached);
    auto second = co_await inbox->next();
    EXPECT_TRUE(second && *second == bytes(2));
  });
}

TEST(DatagramInbox, KeepsTheNewestWhenFullAndReportsTheCloseAfterTheRest) {
  run([]() -> asio::awaitable<void> {
    auto inbox = std::make_shared<DatagramInbox>(2, 1 << 20);
    for (std::uint8_t i = 1; i <= 3; ++i) inbox->deliver(bytes(i));
    inbox->close({ConnectionError::Kind::ApplicationClosed, 7, "bye"});
    inbox->deliver(bytes(4));  // after the close: dropped
    auto a = co_await inbox->next();
    auto b = co_await inbox->next();
    auto c = co_await inbox->next();
    EXPECT_TRUE(a && *a == bytes(2));
    EXPECT_TRUE(b && *b == bytes(3));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().code, 7u);
    }
  });
}

// Bounded by the bytes waiting as well as by their count: the oldest go first until both
// bounds hold again.
TEST(DatagramInbox, DropsTheOldestBeyondItsBytes) {
  struct Case {
    std::vector<std::size_t> delivered;  // sizes, in order; each filled with its position
    std::vector<std::uint8_t> kept;      // positions still there, oldest first
  };
  const Case cases[] = {
      {{4, 4}, {0, 1}},           // 8 bytes of 10
      {{4, 4, 2}, {0, 1, 2}},     // exactly 10
      {{4, 4, 4}, {1, 2}},        // 12: the oldest goes
      {{2, 2, 2, 10}, {3}},       // one at the bound pushes all the others out
      {{1, 1, 1, 1, 1}, {1, 2, 3, 4}},  // the count's bound (4) still holds
      {{11}, {}},                 // larger than the bound alone: not kept at all
  };
  for (const Case& c : cases) {
    run([&c]() -> asio::awaitable<void> {
      auto inbox = std::make_shared<DatagramInbox>(4, 10);
      for (std::size_t i = 0; i < c.delivered.size(); ++i) {
        inbox->deliver(std::vector<std::uint8_t>(c.delivered[i], static_cast<std::uint8_t>(i)));
      }
      std::vector<std::uint8_t> kept;
      while (auto datagram = inbox->take()) {
        EXPECT_FALSE(datagram->empty());
        if (!datagram->empty()) kept.push_back(datagram->front());
      }
      EXPECT_EQ(kept, c.kept) << "sizes delivered: " << ::testing::PrintToString(c.delivered);
      // What was taken no longer counts: the bound is there again in full.
      inbox->deliver(std::vector<std::uint8_t>(10, 9));
      auto full = inbox->take();
      EXPECT_TRUE(full && full->size() == 10u);
      co_return;
    });
  }
}

TEST(DatagramInbox, CloseAnswersAWaitingReader) {
  run([]() -> asio::awaitable<void> {
    auto inbox = std::make_shared<DatagramInbox>(2, 1 << 20);
    const auto ex = co_await asio::this_coro::executor;
    auto later = [inbox]() -> asio::awaitable<void> {
      inbox->close({ConnectionError::Kind::TimedOut, 0, "quiet"});
      co_return;
    };
    asio::co_spawn(ex, later, asio::detached);
    auto read = co_await inbox->next();
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().kind, ConnectionError::Kind::TimedOut);
    }
  });
}

}  // namespace
}  // namespace tavrin::quic::detail
