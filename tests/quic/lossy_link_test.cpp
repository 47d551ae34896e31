// A poor link: a share of the packets lost each way and a delay, while a stream runs and
// datagrams flood at the rate of a video stream. The stream must arrive intact, datagrams
// must keep arriving the whole time (none may wedge the connection), and the connection must
// stay usable afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "connection_test_support.h"
#include "quic/endpoint.h"
#include "fixtures/udp_relay.h"

namespace tavrin::quic {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = 1024 * 1024;
constexpr std::size_t kDatagramBytes = 1024;
constexpr auto kFlood = 2500ms;
constexpr int kDatagramsPerTick = 10;  // every 10 ms: 1,000 a second
constexpr auto kTick = 10ms;

std::uint8_t pattern(std::size_t at) { return static_cast<std::uint8_t>((at * 131) ^ (at >> 9)); }

asio::awaitable<void> send_stream(Connection connection, bool& done) {
  auto opened = co_await connection.open_bi();
  EXPECT_TRUE(opened);
  if (!opened) co_return;
  std::vector<std::uint8_t> chunk(16 * 1024);
  for (std::size_t at = 0; at < kStreamBytes; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
    auto written = co_await opened->send.write_all(chunk);
    EXPECT_TRUE(written) << (written ? "" : written.error().text());
    if (!written) co_return;
  }
  EXPECT_TRUE(co_await opened->send.finish());
  auto taken = co_await opened->send.stopped();
  EXPECT_TRUE(taken && !*taken);
  done = true;
}

asio::awaitable<void> receive_stream(Connection connection, std::size_t& intact) {
  auto accepted = co_await connection.accept_bi();
  EXPECT_TRUE(accepted);
  if (!accepted) co_return;
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t at = 0;
  for (;;) {
    auto n = co_await accepted->recv.read_some(buffer);
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buffer[i] != pattern(at + i)) {
        ADD_FAILURE() << "stream byte " << at + i << " differs";
        co_return;
      }
    }
    at += *n;
  }
  intact = at;
}

struct Arrivals {
  std::atomic<std::size_t> total{0};
  std::vector<std::uint32_t> sequences;  // of the flood's datagrams that arrived
  std::atomic<bool> stop{false};
};

// Sends for kFlood; `sent` is the number of the last datagram sent (they count from 1).
asio::awaitable<void> flood(Connection connection, std::uint32_t& sent) {
  std::vector<std::uint8_t> payload(kDatagramBytes);
  std::uint32_t sequence = 0;
  const auto end = Clock::now() + kFlood;
  while (Clock::now() < end) {
    for (int i = 0; i < kDatagramsPerTick; ++i) {
      ++sequence;
      std::memcpy(payload.data(), &sequence, sizeof sequence);
      std::fill(payload.begin() + sizeof sequence, payload.end(), static_cast<std::uint8_t>(sequence));
      auto queued = connection.send_datagram(payload);
      EXPECT_TRUE(queued) << (queued ? "" : datagram_error_text(queued.error()));
      if (!queued) co_return;
      sent = sequence;
    }
    co_await sleep_for(kTick);
  }
}

asio::awaitable<void> count_datagrams(Connection connection, Arrivals& arrivals) {
  while (!arrivals.stop) {
    auto datagram = co_await within(connection.read_datagram(), 200ms);
    if (!datagram) continue;
    EXPECT_TRUE(*datagram);
    if (!*datagram) co_return;
    const auto& bytes = **datagram;
    EXPECT_EQ(bytes.size(), kDatagramBytes);
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, bytes.data(), sizeof sequence);
    EXPECT_TRUE(std::all_of(bytes.begin() + sizeof sequence, bytes.end(),
                            [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(sequence); }));
    arrivals.sequences.push_back(sequence);
    ++arrivals.total;
  }
}

// Sends a few datagrams until one arrives: the datagram path still works.
asio::awaitable<bool> datagram_gets_through(const Connection& from, const Connection& to) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_TRUE(from.send_datagram(bytes_of("probe")));
    for (;;) {
      auto received = co_await within(to.read_datagram(), 250ms);
      if (!received) break;
      if (!*received) co_return false;
      if (**received == bytes_of("probe")) co_return true;  // flood stragglers are skipped
    }
  }
  co_return false;
}

TEST(LossyLink, StreamAndDatagramFloodSurviveLossAndDelay) {
  with_endpoints([](asio::any_io_executor ex, Endpoint client, Endpoint server) -> asio::awaitable<void> {
    LinkShape shape;
    shape.loss = 0.05;
    shape.delay = 5ms;
    auto relay = UdpRelay::start(ex, {asio::ip::address_v4::loopback(), server.local_endpoint().port()}, shape);
    const EndpointAddr via_relay = addr_at(server, relay->address());  // named: see the g++ 12 note in the README
    auto pair = co_await connect_pair_at(client, server, via_relay);
    if (!pair) {
      relay->stop();
      co_return;
    }
    Connection& dialled = pair->client;
    Connection& accepted = pair->server;

    Arrivals arrivals;
    bool stream_done = false;
    std::size_t intact = 0;
    std::uint32_t sent = 0;
    auto sending = send_stream(dialled, stream_done);
    auto receiving = receive_stream(accepted, intact);
    auto flooding = flood(dialled, sent);
    using namespace asio::experimental::awaitable_operators;
    auto all_of = [](auto a, auto b, auto c) -> asio::awaitable<bool> {
      co_await ((std::move(a) && std::move(b)) && std::move(c));
      co_return true;
    };
    auto stream_and_flood = all_of(std::move(sending), std::move(receiving), std::move(flooding));
    // A bound to wait under only: the stream takes a few seconds, more on a loaded machine.
    auto both = within(std::move(stream_and_flood), 60000ms);
    // The count runs on its own (not inside another awaited group) and ends once told to.
    std::atomic<bool> counted{false};
    asio::co_spawn(ex, count_datagrams(accepted, arrivals), [&counted](std::exception_ptr) { counted = true; });
    const bool in_time = (co_await std::move(both)).has_value();
    // The last datagrams of the flood may still be on their way: counting goes on until
    // none has come for half a second.
    for (std::size_t seen = arrivals.total.load(); ; ) {
      co_await sleep_for(500ms);
      const std::size_t now = arrivals.total.load();
      if (now == seen) break;
      seen = now;
    }
    arrivals.stop = true;
    while (!counted) co_await sleep_for(20ms);
    EXPECT_TRUE(in_time) << "the stream and the flood did not end within 60 s";

    EXPECT_TRUE(stream_done);
    EXPECT_EQ(intact, kStreamBytes);
    EXPECT_GT(relay->dropped(), 0u);
    // Datagrams arrived from the whole flood, not just from its start: some of each fifth of
    // what was sent (counted by the sender's numbers, not by the clock, which a loaded machine
    // may stall for a moment on either side).
    constexpr std::uint32_t kParts = 5;
    EXPECT_GE(sent, kParts);
    for (std::uint32_t part = 0; part < kParts; ++part) {
      const std::uint32_t first = part * sent / kParts + 1, last = (part + 1) * sent / kParts;
      EXPECT_TRUE(std::any_of(arrivals.sequences.begin(), arrivals.sequences.end(),
                              [&](std::uint32_t n) { return n >= first && n <= last; }))
          << "none of datagrams " << first << " to " << last << " arrived";
    }
    // After the flood, the datagram path and a new stream still work both ways.
    EXPECT_TRUE(co_await datagram_gets_through(dialled, accepted));
    EXPECT_TRUE(co_await datagram_gets_through(accepted, dialled));
    auto opened = co_await within(accepted.open_bi(), 5000ms);
    EXPECT_TRUE(opened && *opened);
    if (opened && *opened) {
      EXPECT_TRUE(co_await write_text((*opened)->send, "still there"));
      EXPECT_TRUE(co_await (*opened)->send.finish());
      auto taken = co_await within(dialled.accept_bi(), 5000ms);
      EXPECT_TRUE(taken && *taken);
      if (taken && *taken) {
        EXPECT_EQ(co_await read_to_end((*taken)->recv), "still there");
      }
    }
    EXPECT_FALSE(dialled.close_error());
    EXPECT_FALSE(accepted.close_error());
    std::printf("lossy link: %zu of %zu datagrams dropped by the relay; %zu flood datagrams delivered\n",
                relay->dropped(), relay->seen(), arrivals.total.load());
    dialled.close(0, "done");
    relay->stop();
  });
}

}  // namespace
}  // namespace tavrin::quic
