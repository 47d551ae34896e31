// Bidirectional streams: data both ways, their ends, stop and reset codes, many at once.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "quic/endpoint.h"
#include "connection_test_support.h"

namespace tavrin::quic {
namespace {

using namespace testing;

// The client finishes its side before the server has even accepted; the server still reads all six
// bytes and then sees the end, while its own side stays open for a reply.
TEST(Stream, CarriesDataAndEndsEachDirectionOnItsOwn) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    co_await write_text(opened->send, "ticket");
    auto finished = co_await opened->send.finish();
    EXPECT_TRUE(finished);

    auto accepted = co_await server.accept_bi();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    std::array<std::uint8_t, 6> six{};
    // read_exact succeeds only once every byte of the six-byte array is filled.
    auto exact = co_await accepted->recv.read_exact(six);
    EXPECT_TRUE(exact);
    EXPECT_EQ(std::string(six.begin(), six.end()), "ticket");
    // The client's side has ended; the server's side still carries data the other way.
    std::array<std::uint8_t, 1> one{};
    // A read of 0 bytes is how the peer's finish shows; one byte of room is enough to see it.
    auto end = co_await accepted->recv.read_some(one);
    EXPECT_TRUE(end && *end == 0);
    co_await write_text(accepted->send, "answer after the peer's end");
    co_await accepted->send.finish();

    EXPECT_EQ(co_await read_to_end(opened->recv), "answer after the peer's end");
    // A finished side cannot finish again nor take more bytes.
    auto again = co_await opened->send.finish();
    // Once finished, a second finish fails with the text "closed stream", and a write after it
    // fails too.
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().text(), "closed stream");
    }
    auto more = co_await opened->send.write_all(bytes_of("x"));
    EXPECT_FALSE(more);
  });
}

TEST(Stream, ReadExactReportsAnEarlyEnd) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    if (!opened) co_return ADD_FAILURE();
    co_await write_text(opened->send, "ab");
    co_await opened->send.finish();
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return ADD_FAILURE();
    std::array<std::uint8_t, 3> three{};
    // Two bytes and then the finish cannot fill three, so read_exact fails with FinishedEarly
    // instead of returning the two.
    auto exact = co_await accepted->recv.read_exact(three);
    EXPECT_FALSE(exact);
    if (!exact) {
      EXPECT_EQ(exact.error().kind, StreamError::Kind::FinishedEarly);
    }
  });
}

TEST(Stream, ReadWithDeadlineLeavesTheStreamUsable) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    if (!opened) co_return ADD_FAILURE();
    co_await write_text(opened->send, "?");
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return ADD_FAILURE();
    std::array<std::uint8_t, 1> byte{};
    auto exact = co_await accepted->recv.read_exact(byte);
    EXPECT_TRUE(exact);

    // The client waits for one answer byte; none comes before its deadline.
    auto late = co_await within(opened->recv.read_exact(byte), 200ms);
    EXPECT_FALSE(late);
    co_await write_text(accepted->send, "\x01");
    // A fresh read still gets the 0x01, so the timed-out wait left the stream usable; answer is
    // within's optional wrapping the read's result.
    auto answer = co_await within(opened->recv.read_exact(byte), 10000ms);
    EXPECT_TRUE(answer && *answer);
    EXPECT_EQ(byte[0], 0x01);
  });
}

TEST(Stream, ResetAndStopCodesReachThePeer) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    // Reset: the peer's read fails with the code.
    auto opened = co_await client.open_bi();
    if (!opened) co_return ADD_FAILURE();
    co_await write_text(opened->send, "partial");
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return ADD_FAILURE();
    // The reset comes after "partial" was written, so the server may first read some or all of
    // those bytes; the loop keeps reading until a read fails, and a 0-byte read would mean a
    // normal end, which a reset must not produce.
    opened->send.reset(9);
    std::string got;
    std::array<std::uint8_t, 64> buffer;
    for (;;) {
      auto n = co_await accepted->recv.read_some(buffer);
      if (!n) {
        EXPECT_EQ(n.error().kind, StreamError::Kind::Reset);
        EXPECT_EQ(n.error().code, 9u);
        break;
      }
      if (*n == 0) {
        ADD_FAILURE() << "the stream ended instead of failing";
        break;
      }
    }

    // Stop: the peer no longer reads; the writer learns the code.
    auto second = co_await client.open_bi();
    if (!second) co_return ADD_FAILURE();
    co_await write_text(second->send, "unwanted");
    auto taken = co_await server.accept_bi();
    if (!taken) co_return ADD_FAILURE();
    // Stop code 7 goes on the server's receive side; finishing its send side lets the client's
    // read_to_end end with no bytes.
    taken->recv.stop(7);
    co_await taken->send.finish();
    EXPECT_EQ(co_await read_to_end(second->recv), "");
    // stopped() yields a result holding the peer's stop code, here 7, wrapped again in within's
    // optional.
    auto stopped = co_await within(second->send.stopped(), 10000ms);
    EXPECT_TRUE(stopped && *stopped);
    if (stopped && *stopped) {
      EXPECT_EQ(**stopped, std::optional<std::uint64_t>(7));
    }
    // After the stop, further writes fail with Stopped rather than being queued.
    auto write = co_await second->send.write_all(bytes_of("more"));
    EXPECT_FALSE(write);
    if (!write) {
      EXPECT_EQ(write.error().kind, StreamError::Kind::Stopped);
    }
    // Finishing after the stop is no failure: the stop has ended this side already. A peer
    // that read the bytes it waited for and let the stream go must not make the writer's
    // finish, which may come a moment later, look like a broken exchange.
    auto finished = co_await second->send.finish();
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().text());
  });
}

// A write waits while too much is unacknowledged (here: the peer reads nothing). The wait
// ends at the writer's deadline, leaving the stream usable, or when the peer stops reading.
TEST(Stream, AWriteWaitingForRoomEndsAtItsDeadlineOrAtThePeersStop) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    if (!opened) co_return ADD_FAILURE();
    co_await write_text(opened->send, "?");
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return ADD_FAILURE();
    // The server never reads, so 8 MiB cannot all be taken within 300 ms; within ends the write
    // and yields nothing.
    std::vector<std::uint8_t> lots(8 * 1024 * 1024, 0x5a);
    auto late = co_await within(opened->send.write_all(lots), 300ms);
    EXPECT_FALSE(late);

    // The second write is held for up to 10 s while stop_later stops the server's side after 200
    // ms; && runs both at once, so the stop must end the write well before the bound.
    auto waiting = within(opened->send.write_all(lots), 10000ms);
    auto stop_later = [](RecvStream& recv) -> asio::awaitable<void> {
      co_await sleep_for(200ms);
      recv.stop(7);
    };
    auto stopping = stop_later(accepted->recv);
    using namespace asio::experimental::awaitable_operators;
    auto stopped = co_await (std::move(waiting) && std::move(stopping));
    EXPECT_TRUE(stopped);
    if (stopped) {
      // The optional is set, so the bound did not pass, and the result inside is a Stopped
      // failure.
      EXPECT_FALSE(*stopped);
      if (!*stopped) {
        EXPECT_EQ(stopped->error().kind, StreamError::Kind::Stopped);
      }
    }
  });
}

TEST(Stream, ReleasedHalvesEndTheStream) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto opened = co_await client.open_bi();
    if (!opened) co_return ADD_FAILURE();
    co_await write_text(opened->send, "data the server never reads");
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return ADD_FAILURE();
    // The server drops both halves unread: its receive side stops with code 0, its send
    // side finishes.
    { auto dropped = std::move(*accepted); }
    // The client sees both effects: its read ends with no bytes, and stopped() reports 0.
    EXPECT_EQ(co_await read_to_end(opened->recv), "");
    auto stopped = co_await within(opened->send.stopped(), 10000ms);
    EXPECT_TRUE(stopped && *stopped);
    if (stopped && *stopped) {
      EXPECT_EQ(**stopped, std::optional<std::uint64_t>(0));
    }
  });
}

TEST(Stream, AcceptFailsOnceTheConnectionHasClosed) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    client.close(0, "bye");
    // After the client's close, the server's pending accept_bi must fail rather than wait; within
    // bounds that wait to 10 s.
    auto accepted = co_await within(server.accept_bi(), 10000ms);
    EXPECT_TRUE(accepted);
    if (accepted) {
      EXPECT_FALSE(*accepted);
    }
    // Opening a stream on the closed connection fails.
    auto opened = co_await client.open_bi();
    EXPECT_FALSE(opened);
  });
}

// Each stream echoes a distinct pattern back; all run at once.
constexpr int kStreams = 48;
constexpr std::size_t kStreamBytes = 64 * 1024;

TEST(Stream, ManyStreamsAtOnce) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    // echo_all accepts exactly kStreams streams and spawns each echo detached, so one slow echo
    // never holds up the next accept.
    auto echo_all = [](Connection server) -> asio::awaitable<void> {
      auto echo = [](BiStream stream) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(8192);
        // Each read is written back whole; the loop stops at the end of the input or at a failed
        // read or write, then finishes so the client's read_to_end can end.
        for (;;) {
          auto n = co_await stream.recv.read_some(buffer);
          if (!n || *n == 0) break;
          auto written = co_await stream.send.write_all(std::span(buffer.data(), *n));
          if (!written) break;
        }
        co_await stream.send.finish();
      };
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kStreams; ++i) {
        auto accepted = co_await server.accept_bi();
        if (!accepted) co_return;
        asio::co_spawn(ex, echo(std::move(*accepted)), asio::detached);
      }
    };
    auto one = [](Connection client, int index) -> asio::awaitable<bool> {
      auto opened = co_await client.open_bi();
      if (!opened) co_return false;
      std::vector<std::uint8_t> pattern(kStreamBytes);
      // Each stream's bytes are i * 7 + index cut to eight bits, so the streams differ by their
      // index offset.
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + index);
      auto writer = [](SendStream& send, const std::vector<std::uint8_t>& bytes) -> asio::awaitable<bool> {
        auto written = co_await send.write_all(bytes);
        auto finished = co_await send.finish();
        co_return written && finished;
      };
      auto reader = [](RecvStream& recv) -> asio::awaitable<std::string> { co_return co_await read_to_end(recv); };
      using namespace asio::experimental::awaitable_operators;
      auto w = writer(opened->send, pattern);
      auto r = reader(opened->recv);
      // Writing and reading run at once, so the echo's replies are drained while the client is
      // still sending.
      auto [ok, echoed] = co_await (std::move(w) && std::move(r));
      co_return ok && echoed == std::string(pattern.begin(), pattern.end());
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_all(server), asio::detached);
    struct Tally {
      std::atomic<int> good{0};
      std::atomic<int> done{0};
    };
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < kStreams; ++i) {
      // The tally is shared, so handlers that finish after this body returns still count into live
      // storage; a stream that throws counts as done but not good.
      asio::co_spawn(ex, one(client, i), [tally](std::exception_ptr e, bool ok) {
        if (!e && ok) ++tally->good;
        ++tally->done;
      });
    }
    // Polls every 50 ms for at most 600 rounds, about 30 s, until all kStreams handlers have
    // reported.
    for (int waited = 0; tally->done < kStreams && waited < 600; ++waited) co_await sleep_for(50ms);
    EXPECT_EQ(tally->done.load(), kStreams);
    EXPECT_EQ(tally->good.load(), kStreams);
  });
}

TEST(Stream, BulkTransferArrivesIntact) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    auto sender = [](Connection client) -> asio::awaitable<bool> {
      auto opened = co_await client.open_bi();
      if (!opened) co_return false;
      // Chunks are 100,000 bytes: 83 full ones reach 8,300,000, and min clips the last to the
      // 88,608 bytes left of 8,388,608.
      std::vector<std::uint8_t> chunk(100 * 1000);
      for (std::size_t sent = 0; sent < kBytes;) {
        const std::size_t n = std::min(chunk.size(), kBytes - sent);
        // Bytes follow their position mod 251; since 100,000 mod 251 is 102, a chunk delivered in
        // the wrong place would not match.
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 251);
        auto written = co_await opened->send.write_all(std::span(chunk.data(), n));
        if (!written) co_return false;
        sent += n;
      }
      auto finished = co_await opened->send.finish();
      // The receiver sends "ok" only after its read reached the end, so a true result means every
      // byte was read.
      auto end = co_await read_to_end(opened->recv);  // the receiver's end: everything arrived
      co_return finished && end == "ok";
    };
    auto receiver = [](Connection server) -> asio::awaitable<bool> {
      auto accepted = co_await server.accept_bi();
      if (!accepted) co_return false;
      std::vector<std::uint8_t> buffer(64 * 1024);
      std::size_t received = 0;
      bool intact = true;
      for (;;) {
        auto n = co_await accepted->recv.read_some(buffer);
        if (!n) co_return false;
        if (*n == 0) break;
        // intact stays false after the first mismatch, but the loop keeps reading so the byte
        // count still reaches the end.
        for (std::size_t i = 0; i < *n; ++i) intact &= buffer[i] == static_cast<std::uint8_t>((received + i) % 251);
        received += *n;
      }
      co_await write_text(accepted->send, "ok");
      co_await accepted->send.finish();
      co_return intact && received == kBytes;
    };
    using namespace asio::experimental::awaitable_operators;
    auto s = sender(client);
    auto r = receiver(server);
    // Both sides run at once, since the sender's final read waits on the receiver's "ok" and the
    // receiver waits on the sender's bytes.
    auto [sent, received] = co_await (std::move(s) && std::move(r));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
  });
}

}  // namespace
}  // namespace tavrin::quic
