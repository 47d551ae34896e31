// Prints, side by side, what raw loopback UDP does (the floor set by the system) and what the
// peer-to-peer transport does on the same loopback: bulk stream throughput, datagrams per
// second of 1024-byte payloads, and the round-trip time of a small datagram. Then the same
// over a poor link (a relay that loses 5% of the packets each way and delays each by 25 ms):
// a stream and a flood of 1,000 datagrams a second at once, as a game stream would run.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "quic/endpoint.h"
// The tests' lossy relay: the same link shape as the transport's loss test.
#include "../tests/fixtures/udp_relay.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrin::quic::Connection;
using tavrin::quic::Endpoint;

namespace {

// Each bulk run, raw and transport alike, sends for this long; the rate is then taken over the
// span in which data arrived.
constexpr auto kBulkTime = 1500ms;
constexpr auto kDatagramTime = 1000ms;
constexpr std::size_t kRoundTrips = 2000;
// Raw UDP bulk datagrams are 1200 bytes, one per send call, so its bulk figure is a datagram rate
// times this size.
constexpr std::size_t kBulkPacket = 1200;
constexpr std::size_t kDatagram = 1024;
constexpr std::size_t kSmall = 32;
constexpr auto kLossTime = 3000ms;
constexpr double kLoss = 0.05;
constexpr auto kLinkDelay = 25ms;
// The senders spread this over 10 ms ticks: 1000 / 100 = 10 datagrams a tick. Over kLossTime, 300
// ticks give 3000 datagrams offered.
constexpr int kVideoRate = 1000;  // datagrams a second over the poor link

// The raw UDP run and the transport run both build their relay from this, so the two poor-link
// rows face the same loss and delay.
tavrin::quic::testing::LinkShape poor_link() {
  tavrin::quic::testing::LinkShape shape;
  shape.loss = kLoss;
  shape.delay = kLinkDelay;
  return shape;
}

// Every figure starts at zero, so a run that fails or is skipped by a flag prints 0 rather than
// garbage.
struct Figures {
  double bulk_mb_s = 0;
  double datagrams_per_s = 0;
  double rtt_median_us = 0;
  double rtt_p99_us = 0;
  // Over the poor link.
  double lossy_stream_mb_s = 0;
  std::size_t lossy_offered = 0;
  std::size_t lossy_delivered = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts the samples in place. With 2000 samples the median is index 1000 and p99 is index
// 2000*99/100 = 1980. The min keeps a single sample in range: it gives index 0 for both. With no
// samples the figures stay 0.
void percentiles(std::vector<double>& samples, Figures& out) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  out.rtt_median_us = samples[samples.size() / 2];
  out.rtt_p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// ---- Raw UDP: one datagram per system call, blocking sockets, two threads ----

// Sends `size`-byte datagrams for `time`; returns what the receiver got per second.
std::pair<double, double> raw_flood(std::size_t size, Clock::duration time) {
  // One context only supplies the sockets here; both threads make blocking calls, and nothing runs
  // the context.
  asio::io_context context;
  asio::ip::udp::socket receiver(context, {asio::ip::address_v4::loopback(), 0});
  // A 4 MiB receive buffer absorbs the sender's bursts while the reading thread is between calls,
  // so fewer datagrams are dropped before they can be read.
  receiver.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
  asio::ip::udp::socket sender(context, {asio::ip::address_v4::loopback(), 0});
  const auto target = receiver.local_endpoint();
  std::atomic<bool> stop{false};
  // The reading thread writes these and the main thread reads them only after join(), which orders
  // the accesses without atomics.
  std::size_t bytes = 0, count = 0;
  Clock::time_point first{}, last{};
  std::thread reading([&] {
    std::vector<std::uint8_t> buffer(2048);
    std::error_code ec;
    for (;;) {
      const std::size_t n = receiver.receive(asio::buffer(buffer), 0, ec);
      if (ec || n == 0) break;  // a zero-length datagram ends the run
      // The rate runs from the first arrival to the last, so thread start-up and the final 50 ms
      // wait are not counted.
      if (count == 0) first = Clock::now();
      last = Clock::now();
      bytes += n;
      ++count;
    }
  });
  std::vector<std::uint8_t> payload(size, 0x42);
  const auto end = Clock::now() + time;
  std::error_code ec;
  while (Clock::now() < end) {
    // Sends 64 datagrams for each clock check, so reading the clock costs little beside the sends.
    // Send errors land in ec and are ignored; only what arrives counts.
    for (int i = 0; i < 64; ++i) sender.send_to(asio::buffer(payload), target, 0, ec);
  }
  // Gives the receiver time to drain its queue before the end marker, so the marker does not cut
  // off datagrams still queued.
  std::this_thread::sleep_for(50ms);
  sender.send_to(asio::buffer(payload.data(), 0), target, 0, ec);
  reading.join();
  // The floor of 1e-6 keeps the division finite when one datagram or none arrived and first equals
  // last.
  const double elapsed = std::max(seconds(last - first), 1e-6);
  return {bytes / elapsed / 1e6, count / elapsed};
}

Figures raw_udp() {
  Figures figures;
  // The bulk run keeps only the MB/s and the datagram run keeps only the per-second count from
  // each returned pair.
  figures.bulk_mb_s = raw_flood(kBulkPacket, kBulkTime).first;
  figures.datagrams_per_s = raw_flood(kDatagram, kDatagramTime).second;

  asio::io_context context;
  asio::ip::udp::socket a(context, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket b(context, {asio::ip::address_v4::loopback(), 0});
  // The echo thread answers exactly kRoundTrips datagrams, matching the pinging loop below, and
  // sends each back at its received length n.
  std::thread echo([&] {
    std::vector<std::uint8_t> buffer(2048);
    asio::ip::udp::endpoint from;
    for (std::size_t i = 0; i < kRoundTrips; ++i) {
      const std::size_t n = b.receive_from(asio::buffer(buffer), from);
      b.send_to(asio::buffer(buffer.data(), n), from);
    }
  });
  std::vector<std::uint8_t> ping(kSmall, 1), pong(2048);
  std::vector<double> samples;
  // Only one ping is in flight at a time, so each reply belongs to the ping just sent.
  for (std::size_t i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    a.send_to(asio::buffer(ping), b.local_endpoint());
    a.receive(asio::buffer(pong));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  percentiles(samples, figures);
  return figures;
}

// Raw UDP over the poor link: 1024-byte datagrams at the video rate through the relay; how
// many arrive.
asio::awaitable<std::pair<std::size_t, std::size_t>> raw_over_poor_link(asio::any_io_executor ex) {
  asio::ip::udp::socket receiver(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket sender(ex, {asio::ip::address_v4::loopback(), 0});
  // The relay forwards to the receiver. The sender addresses the relay, so every datagram crosses
  // the lossy, delayed link.
  auto relay = tavrin::quic::testing::UdpRelay::start(ex, receiver.local_endpoint(), poor_link());
  std::size_t offered = 0, delivered = 0;
  // This loop never finishes by itself. The || below cancels it once sending is done, and offered
  // and delivered are read after that.
  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
      co_await receiver.async_receive(asio::buffer(buffer), asio::use_awaitable);
      ++delivered;
    }
  };
  auto send = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> payload(kDatagram, 0x44);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    // Ticks run on absolute times (start + n*10 ms) through expires_at, so a slow send does not
    // push the later ticks back.
    for (auto at = start; at < start + kLossTime; at += 10ms) {
      for (int i = 0; i < kVideoRate / 100; ++i, ++offered) {
        co_await sender.async_send_to(asio::buffer(payload), relay->address(), asio::use_awaitable);
      }
      tick.expires_at(at + 10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // Waits 4 × 25 ms = 100 ms so datagrams still delayed in the relay can arrive before the
    // receiver is cancelled.
    tick.expires_after(kLinkDelay * 4);  // the last ones on their way
    co_await tick.async_wait(asio::use_awaitable);
  };
  using namespace asio::experimental::awaitable_operators;
  auto receiving = receive();
  auto sending = send();
  co_await (std::move(receiving) || std::move(sending));
  relay->stop();
  co_return std::pair{offered, delivered};
}

// ---- The transport ----

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Writes 64 KiB chunks for `time`, then finishes the stream. The receiver then writes its measured
// MB/s back on the same stream. Any failure gives 0.
asio::awaitable<double> bulk_send(Connection connection, Clock::duration time = kBulkTime) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return 0;
  std::vector<std::uint8_t> chunk(64 * 1024, 0x17);
  const auto end = Clock::now() + time;
  while (Clock::now() < end) {
    auto written = co_await opened->send.write_all(chunk);
    if (!written) co_return 0;
  }
  auto finished = co_await opened->send.finish();
  (void)finished;
  std::array<std::uint8_t, 16> rate{};
  auto answer = co_await opened->recv.read_exact(rate);
  if (!answer) co_return 0;
  double mb_s = 0;
  // The rate comes back as the raw bytes of a double in the first 8 of 16 bytes. This only works
  // because both ends run in one process and share a byte order.
  std::memcpy(&mb_s, rate.data(), sizeof mb_s);
  co_return mb_s;
}

asio::awaitable<void> bulk_receive(Connection connection) {
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return;
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t bytes = 0;
  Clock::time_point first{};
  for (;;) {
    auto n = co_await accepted->recv.read_some(buffer);
    // A read of zero bytes or an error marks the end of the stream, after the sender's finish().
    if (!n || *n == 0) break;
    if (bytes == 0) first = Clock::now();
    bytes += *n;
  }
  // Measured from the first byte received to the end of the stream; the 1e-6 floor covers a stream
  // that carried nothing.
  const double mb_s = bytes / std::max(seconds(Clock::now() - first), 1e-6) / 1e6;
  std::array<std::uint8_t, 16> rate{};
  std::memcpy(rate.data(), &mb_s, sizeof mb_s);
  auto written = co_await accepted->send.write_all(rate);
  (void)written;
  co_await accepted->send.finish();
}

// The counters that count_datagrams fills in for its caller. Their first and last times give the
// rate over the span in which datagrams arrived.
struct Tally {
  std::size_t count = 0;
  Clock::time_point first{}, last{};
};

asio::awaitable<void> count_datagrams(Connection receiver, Tally& tally) {
  for (;;) {
    auto datagram = co_await receiver.read_datagram();
    // A failed read, such as after the connection is closed, is the only way this loop ends
    // besides being cancelled.
    if (!datagram) co_return;
    if (tally.count == 0) tally.first = Clock::now();
    tally.last = Clock::now();
    ++tally.count;
  }
}

asio::awaitable<void> flood(Connection sender) {
  std::vector<std::uint8_t> payload(kDatagram, 0x33);
  const auto end = Clock::now() + kDatagramTime;
  while (Clock::now() < end) {
    // Sends sixteen datagrams between yields. Failed or dropped sends are ignored because the
    // figure is what the receiver counts.
    for (int i = 0; i < 16; ++i) (void)sender.send_datagram(payload);
    co_await yield();
  }
}

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The sender offers datagrams as fast as it can; the figure is what the receiver gets.
asio::awaitable<double> datagram_flood(Connection sender, Connection receiver) {
  using namespace asio::experimental::awaitable_operators;
  Tally tally;
  // One deadline for the whole count (not one per datagram, which would cost more than a
  // datagram does): the flood's length and a little for the last ones on their way.
  auto counting = count_datagrams(receiver, tally);
  auto until = sleep(kDatagramTime + 300ms);
  auto sending = flood(sender);
  // Sending always runs its full kDatagramTime. Counting ends at the 1.3 s deadline at the latest,
  // since the || cancels it there.
  co_await ((std::move(counting) || std::move(until)) && std::move(sending));
  // The rate is count divided by the time from the first arrival to the last, as for raw UDP.
  co_return tally.count / std::max(seconds(tally.last - tally.first), 1e-6);
}

// Runs detached until the connection closes and read_datagram fails; transport closes the
// connection after the round trips.
asio::awaitable<void> echo_datagrams(Connection connection) {
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return;
    (void)connection.send_datagram(*datagram);
  }
}

asio::awaitable<void> ping_loop(Connection connection, std::vector<double>& samples) {
  std::vector<std::uint8_t> small(kSmall, 7);
  for (std::size_t i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    // The echo side answers each datagram once, so one outstanding ping makes the next datagram
    // read its reply.
    if (!connection.send_datagram(small)) co_return;
    auto answer = co_await connection.read_datagram();
    if (!answer) co_return;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// Round trips of a small datagram. A lost one stalls the loop until the overall deadline,
// which ends the run with the samples taken so far.
asio::awaitable<std::vector<double>> ping(Connection connection) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<double> samples;
  auto loop = ping_loop(connection, samples);
  // A lost ping or reply would leave read_datagram waiting forever. The 10 s deadline cancels the
  // loop, and the samples taken so far are kept.
  auto until = sleep(10s);
  co_await (std::move(loop) || std::move(until));
  co_return samples;
}


// A stream and datagrams at the video rate at once over the poor link.
asio::awaitable<void> paced_flood(Connection sender, std::size_t& offered) {
  std::vector<std::uint8_t> payload(kDatagram, 0x55);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (auto at = start; at < start + kLossTime; at += 10ms) {
    // offered is counted whether or not send_datagram succeeds, so it matches the raw run's count
    // of datagrams offered.
    for (int i = 0; i < kVideoRate / 100; ++i, ++offered) (void)sender.send_datagram(payload);
    tick.expires_at(at + 10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> over_poor_link(asio::any_io_executor ex, Endpoint client, Endpoint server, Figures& figures) {
  // The relay listens on its own port and forwards to the server's loopback port. The client is
  // given only the relay's address, so all of its traffic crosses the poor link.
  auto relay = tavrin::quic::testing::UdpRelay::start(
      ex, {asio::ip::address_v4::loopback(), server.local_endpoint().port()}, poor_link());
  tavrin::quic::EndpointAddr target{server.id(), {}};
  target.addrs.insert(tavrin::quic::IpAddr{relay->address()});
  auto accept = [](Endpoint server) -> asio::awaitable<tavrin::Result<Connection>> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return tavrin::fail("no attempt");
    co_return co_await incoming->accept();
  };
  using namespace asio::experimental::awaitable_operators;
  auto dial = client.connect(target, "bench/1");
  auto answer = accept(server);
  // Dialling and accepting run together because neither finishes without the other.
  auto [dialled, accepted] = co_await (std::move(dial) && std::move(answer));
  if (!dialled || !accepted) {
    std::fprintf(stderr, "connect over the poor link failed\n");
    relay->stop();
    co_return;
  }
  Tally tally;
  auto counting = count_datagrams(*accepted, tally);
  auto sending = bulk_send(*dialled, kLossTime);
  auto receiving = bulk_receive(*accepted);
  auto flooding = paced_flood(*dialled, figures.lossy_offered);
  // The stream, its receiver and the paced flood run together. Counting would otherwise wait until
  // the connection closes, so the || cancels it once the three are done. Index 0 of the result is
  // bulk_send's MB/s, the only non-void result among them.
  auto streamed = co_await ((std::move(sending) && std::move(receiving) && std::move(flooding)) || std::move(counting));
  figures.lossy_stream_mb_s = std::get<0>(streamed);
  figures.lossy_delivered = tally.count;
  // Closing ends the connection before the relay stops, so no task is left waiting on the link.
  dialled->close(0, "done");
  relay->stop();
}

asio::awaitable<Figures> transport(asio::any_io_executor ex, bool poor_link_too, bool round_trips_only) {
  Figures figures;
  tavrin::quic::EndpointConfig server_config;
  // This ALPN has to match the one the client passes to connect, "bench/1", or the handshake
  // fails.
  server_config.alpns = {"bench/1"};
  auto server = Endpoint::bind(ex, server_config);
  auto client = Endpoint::bind(ex);
  if (!server || !client) {
    std::fprintf(stderr, "bind failed\n");
    co_return figures;
  }
  tavrin::quic::EndpointAddr target{server->id(), {}};
  // The server is dialled directly on loopback here; only over_poor_link puts a relay in between.
  target.addrs.insert(tavrin::quic::IpAddr{{asio::ip::address_v4::loopback(), server->local_endpoint().port()}});
  auto accept = [](Endpoint server) -> asio::awaitable<tavrin::Result<Connection>> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return tavrin::fail("no attempt");
    co_return co_await incoming->accept();
  };
  using namespace asio::experimental::awaitable_operators;
  auto dial = client->connect(target, "bench/1");
  auto answer = accept(*server);
  auto [dialled, accepted] = co_await (std::move(dial) && std::move(answer));
  if (!dialled || !accepted) {
    std::fprintf(stderr, "connect failed: %s\n", !dialled ? dialled.error().c_str() : accepted.error().c_str());
    co_return figures;
  }

  if (!round_trips_only) {
    auto sending = bulk_send(*dialled);
    auto receiving = bulk_receive(*accepted);
    // The && of a double and a void result yields just the double: bulk_send's MB/s, which
    // bulk_receive measured and sent back.
    const double bulk = co_await (std::move(sending) && std::move(receiving));
    figures.bulk_mb_s = bulk;
    figures.datagrams_per_s = co_await datagram_flood(*dialled, *accepted);
  }

  // Spawned detached because it runs until the connection closes. The dialled->close below is what
  // ends it.
  asio::co_spawn(ex, echo_datagrams(*accepted), asio::detached);
  auto samples = co_await ping(*dialled);
  percentiles(samples, figures);

  // Closing the loopback connection ends the detached echo before the poor-link connection is made
  // between the same two endpoints.
  dialled->close(0, "done");
  if (poor_link_too) {
    auto poor = over_poor_link(ex, *client, *server, figures);
    co_await std::move(poor);
  }
  // Closing both endpoints leaves the context without work, so the threads running it in main can
  // return and be joined.
  co_await client->close();
  co_await server->close();
  co_return figures;
}

}  // namespace

// With --loopback-only the poor link is left out, with --round-trips-only everything but the
// round trips (both for profiling).
int main(int argc, char** argv) {
  const bool round_trips_only = argc > 1 && std::strcmp(argv[1], "--round-trips-only") == 0;
  // Either flag leaves out the poor link; with no argument, or any other, everything runs.
  const bool poor_link_too = !(argc > 1 && std::strcmp(argv[1], "--loopback-only") == 0) && !round_trips_only;
  const Figures raw = raw_udp();
  std::pair<std::size_t, std::size_t> raw_lossy;
  if (poor_link_too) {
    asio::io_context context;
    // The raw poor-link run has a context of its own, run on this thread until the coroutine
    // finishes; future.get() then returns its pair or rethrows.
    auto future = asio::co_spawn(context, raw_over_poor_link(context.get_executor()), asio::use_future);
    context.run();
    raw_lossy = future.get();
  }

  asio::io_context context;
  auto future = asio::co_spawn(context, transport(context.get_executor(), poor_link_too, round_trips_only), asio::use_future);
  std::vector<std::thread> threads;
  // Four threads run the transport's context. The future is ready when transport returns, and the
  // joins wait until the context runs out of work.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
  const Figures quic = future.get();
  for (auto& t : threads) t.join();

  std::printf("loopback, one machine                raw UDP    transport\n");
  std::printf("bulk stream (MB/s)                %10.1f %12.1f\n", raw.bulk_mb_s, quic.bulk_mb_s);
  std::printf("datagrams/s (1024-byte payload)   %10.0f %12.0f\n", raw.datagrams_per_s, quic.datagrams_per_s);
  std::printf("small datagram RTT median (us)    %10.1f %12.1f\n", raw.rtt_median_us, quic.rtt_median_us);
  std::printf("small datagram RTT p99 (us)       %10.1f %12.1f\n", raw.rtt_p99_us, quic.rtt_p99_us);
  std::printf("(raw UDP bulk: %zu-byte datagrams, one per system call, as fast as the sender goes)\n",
              kBulkPacket);
  // Under either flag the poor-link rows are skipped, since their figures were never measured.
  if (!poor_link_too) return 0;
  std::printf("\npoor link: %.0f%% loss and %lld ms each way; a stream and %d datagrams/s at once\n", kLoss * 100,
              static_cast<long long>(kLinkDelay.count()), kVideoRate);
  std::printf("stream (MB/s)                     %10s %12.2f\n", "-", quic.lossy_stream_mb_s);
  std::printf("datagrams delivered / offered     %5zu/%-5zu %6zu/%-5zu\n", raw_lossy.second, raw_lossy.first,
              quic.lossy_delivered, quic.lossy_offered);
  // Gives 0 when nothing was offered rather than dividing by zero.
  const auto share = [](std::size_t part, std::size_t whole) { return whole ? 100.0 * part / whole : 0.0; };
  std::printf("datagrams delivered (%%)           %10.1f %12.1f\n", share(raw_lossy.second, raw_lossy.first),
              share(quic.lossy_delivered, quic.lossy_offered));
  return 0;
}
