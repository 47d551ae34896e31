// What an accepting endpoint holds back from a peer it does not yet trust: a connection
// accepted under guard_until_admitted, and attempts that must first prove their address.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection_test_support.h"
#include "quic/endpoint.h"

namespace tavrin::quic {
namespace {

using namespace testing;

TransportConfig guarded() {
  TransportConfig config;
  config.guard_until_admitted = true;
  return config;
}

// Until admitted the peer's datagrams are dropped unread, it may open only a few streams and
// send only a little on them; admit() lets everything through at full size. Whether the
// server has taken a stream's bytes shows without reading them: the client's stopped()
// waits until every byte is acknowledged, and only bytes within the window are.
TEST(AdmissionGuard, HoldsDatagramsAndStreamsBackUntilAdmitted) {
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        const auto payload = bytes_of("before admission");
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(client.send_datagram(payload));
        auto early = co_await within(server.read_datagram(), 300ms);
        EXPECT_FALSE(early) << "a datagram was kept before admission";

        // A few streams, and then the peer must wait.
        std::vector<BiStream> streams;
        for (int i = 0; i < 4; ++i) {
          auto opened = co_await within(client.open_bi(), 5000ms);
          EXPECT_TRUE(opened && *opened);
          if (opened && *opened) streams.push_back(std::move(**opened));
        }
        if (streams.size() != 4) co_return;
        auto fifth = client.open_bi();
        auto blocked = co_await within(std::move(fifth), 300ms);
        EXPECT_FALSE(blocked) << "a fifth stream opened before admission";

        // 100 KiB on an early stream: more than the guard lets through unread.
        const std::string hundred_k(100 * 1024, 'e');
        const bool written_early = co_await write_text(streams[0].send, hundred_k);
        EXPECT_TRUE(written_early);
        auto finished_early = co_await streams[0].send.finish();
        EXPECT_TRUE(finished_early);
        auto taken_early = co_await within(streams[0].send.stopped(), 500ms);
        EXPECT_FALSE(taken_early) << "100 KiB were taken before admission";

        server.admit();
        // The early stream's window opens too.
        auto taken_after = co_await within(streams[0].send.stopped(), 10000ms);
        EXPECT_TRUE(taken_after && *taken_after);
        // More streams may be opened.
        auto opened = co_await within(client.open_bi(), 5000ms);
        EXPECT_TRUE(opened && *opened);
        // Datagrams now arrive (a few copies: they may be lost).
        bool arrived = false;
        for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
          EXPECT_TRUE(client.send_datagram(payload));
          auto read = co_await within(server.read_datagram(), 300ms);
          arrived = read && *read && **read == payload;
        }
        EXPECT_TRUE(arrived);
        // A stream opened after admission gets the full window: 512 KiB are taken unread.
        if (opened && *opened) {
          const std::string half_mega(512 * 1024, 'x');
          const bool written = co_await write_text((*opened)->send, half_mega);
          EXPECT_TRUE(written);
          auto finished = co_await (*opened)->send.finish();
          EXPECT_TRUE(finished);
          auto taken = co_await within((*opened)->send.stopped(), 10000ms);
          EXPECT_TRUE(taken && *taken) << "a stream opened after admission kept a small window";
        }
      },
      TransportConfig{}, guarded());
}

// Before admission the peer's first stream is the only one it is given: each further one is
// reset at once and never handed out, however the peer ends it, and the streams it ends give
// it no new ones. At admission what they would have given back is granted: the peer may then
// have as many streams open at once as an unguarded connection allows.
TEST(AdmissionGuard, StreamsBeyondTheFirstAreRefusedAndTheirCountSavedForAdmission) {
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        const auto guard = TransportConfig{}.guard;
        auto first = co_await within(client.open_bi(), 5000ms);
        EXPECT_TRUE(first && *first);
        if (!first || !*first) co_return;
        BiStream ticket = std::move(**first);
        const bool announced = co_await write_text(ticket.send, "ticket");
        EXPECT_TRUE(announced);
        auto taken = co_await within(server.accept_bi(), 5000ms);
        EXPECT_TRUE(taken && *taken);

        // Churn: open a stream, one byte, finish, stop reading; again, as long as the peer may.
        std::uint64_t opened = 0;
        std::optional<BiStream> watched;  // one of them, read to see it refused
        for (int i = 0; i < 64; ++i) {
          auto next = co_await within(client.open_bi(), 500ms);
          if (!next) break;  // no further stream allowed
          EXPECT_TRUE(*next);
          if (!*next) break;
          ++opened;
          BiStream stream = std::move(**next);
          const bool written = co_await write_text(stream.send, "x");
          EXPECT_TRUE(written);
          auto finished = co_await stream.send.finish();
          EXPECT_TRUE(finished);
          if (!watched) {
            watched = std::move(stream);
          } else {
            stream.recv.stop(0);
          }
        }
        EXPECT_EQ(opened, guard.streams - 1) << "streams the peer could open after its first before admission";
        auto handed_out = co_await within(server.accept_bi(), 300ms);
        EXPECT_FALSE(handed_out) << "a stream beyond the first was handed out before admission";
        if (watched) {
          std::array<std::uint8_t, 16> buffer{};
          auto read = co_await within(watched->recv.read_some(buffer), 5000ms);
          EXPECT_TRUE(read && !*read && (*read).error().kind == StreamError::Kind::Reset)
              << "a refused stream was not reset";
        }

        server.admit();
        // The transport's stream count: an unguarded connection's peer may have this many open.
        constexpr std::uint64_t kStreamsAtOnce = 128;
        std::vector<BiStream> open_now;
        for (std::uint64_t i = 1; i < kStreamsAtOnce; ++i) {
          auto next = co_await within(client.open_bi(), 5000ms);
          EXPECT_TRUE(next && *next) << "stream " << i + 1 << " of " << kStreamsAtOnce << " did not open";
          if (!next || !*next) break;
          open_now.push_back(std::move(**next));
        }
        if (open_now.empty()) co_return;
        // The first stream opened after admission is the next one handed out.
        const bool written = co_await write_text(open_now.front().send, "after admission");
        EXPECT_TRUE(written);
        auto finished = co_await open_now.front().send.finish();
        EXPECT_TRUE(finished);
        auto accepted = co_await within(server.accept_bi(), 5000ms);
        EXPECT_TRUE(accepted && *accepted);
        if (!accepted || !*accepted) co_return;
        const std::string received = co_await read_to_end((*accepted)->recv);
        EXPECT_EQ(received, "after admission");
      },
      TransportConfig{}, guarded());
}

// Before admission no window grows, however fast the application reads: the first stream
// takes no more than its guarded window, and admission opens it for the rest.
TEST(AdmissionGuard, WindowsDoNotGrowBeforeAdmission) {
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        const auto guard = TransportConfig{}.guard;
        auto opened = co_await within(client.open_bi(), 5000ms);
        EXPECT_TRUE(opened && *opened);
        if (!opened || !*opened) co_return;
        std::string sent(100 * 1024, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
        const bool written = co_await write_text((*opened)->send, sent);
        EXPECT_TRUE(written);
        auto finished = co_await (*opened)->send.finish();
        EXPECT_TRUE(finished);

        auto accepted = co_await within(server.accept_bi(), 5000ms);
        EXPECT_TRUE(accepted && *accepted);
        if (!accepted || !*accepted) co_return;
        RecvStream& recv = (*accepted)->recv;
        std::string received;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          auto read = co_await within(recv.read_some(buffer), 500ms);
          if (!read) break;  // nothing more comes
          EXPECT_TRUE(*read);
          if (!*read || **read == 0) break;
          received.append(reinterpret_cast<const char*>(buffer.data()), **read);
        }
        EXPECT_GT(received.size(), 0u);
        EXPECT_LE(received.size(), guard.stream_window) << "the window grew as the application read";

        server.admit();
        received += co_await read_to_end(recv);
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent);
      },
      TransportConfig{}, guarded());
}

// A stream this side opens before admission starts with the full window; what the
// application reads from it while guarded is given back at admission like any other
// stream's, so its window is whole again: the peer may then send a full window more unread.
// The guard's connection window is an admitted peer's here, so that more than half a stream
// window is read before admission and owed at once (smaller debts wait for later reads).
TEST(AdmissionGuard, AStreamThisSideOpenedBeforeAdmissionGetsBackWhatWasRead) {
  TransportConfig server_transport = guarded();
  server_transport.guard.connection_window = TransportConfig::kConnectionWindow;
  with_connection(
      [](Connection client, Connection server) -> asio::awaitable<void> {
        auto opened = co_await within(server.open_bi(), 5000ms);
        EXPECT_TRUE(opened && *opened);
        if (!opened || !*opened) co_return;
        BiStream& ours = **opened;
        const bool announced = co_await write_text(ours.send, "hello");
        EXPECT_TRUE(announced);
        auto accepted = co_await within(client.accept_bi(), 5000ms);
        EXPECT_TRUE(accepted && *accepted);
        if (!accepted || !*accepted) co_return;
        BiStream& theirs = **accepted;

        const std::size_t early = TransportConfig::kStreamWindow * 6 / 10;
        const bool written_early = co_await write_text(theirs.send, std::string(early, 'e'));
        EXPECT_TRUE(written_early);
        std::vector<std::uint8_t> buffer(early);
        auto read = co_await within(ours.recv.read_exact(buffer), 5000ms);
        EXPECT_TRUE(read && *read);

        server.admit();
        // A whole stream window more, with nothing read: every byte is taken.
        auto rest = [&theirs]() -> asio::awaitable<bool> {
          const bool written = co_await write_text(theirs.send, std::string(TransportConfig::kStreamWindow, 'w'));
          auto finished = co_await theirs.send.finish();
          EXPECT_TRUE(finished);
          auto taken = co_await theirs.send.stopped();
          co_return written && finished && taken && !taken->has_value();
        };
        auto taken = co_await within(rest(), 10000ms);
        EXPECT_TRUE(taken && *taken) << "the stream's window stayed short by what was read before admission";
      },
      TransportConfig{}, server_transport);
}

// Admission grows each of the guard's sizes to an unguarded connection's: a guard larger than
// those is refused where the endpoint is made, one equal to them is taken.
TEST(AdmissionGuard, AGuardLargerThanAnAdmittedPeersSizesIsRefused) {
  using Guard = TransportConfig::AdmissionGuard;
  const struct {
    const char* name;
    Guard guard;
    bool taken;
  } cases[] = {
      {"the product's guard", Guard{}, true},
      {"a guard as large as an admitted peer's sizes",
       Guard{TransportConfig::kStreamWindow, TransportConfig::kConnectionWindow, TransportConfig::kMaxStreams}, true},
      {"two streams more", Guard{16 * 1024, 64 * 1024, TransportConfig::kMaxStreams + 2}, false},
      {"a stream window a byte larger", Guard{TransportConfig::kStreamWindow + 1, 64 * 1024, 4}, false},
      {"a connection window a byte larger", Guard{16 * 1024, TransportConfig::kConnectionWindow + 1, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      for (bool guarded : {true, false}) {
        TransportConfig transport;
        transport.guard_until_admitted = guarded;
        transport.guard = c.guard;
        auto endpoint = Endpoint::bind(ex, server_config(transport));
        EXPECT_EQ(bool(endpoint), c.taken) << "guarded: " << guarded;
        if (endpoint) {
          co_await endpoint->close();
        } else {
          EXPECT_NE(endpoint.error().find("admission guard"), std::string::npos) << endpoint.error();
        }
      }
    });
  }
}

// A connection that is not guarded takes datagrams from the start, and admit() changes
// nothing on it.
TEST(AdmissionGuard, AnUnguardedConnectionTakesDatagramsAtOnce) {
  with_connection([](Connection client, Connection server) -> asio::awaitable<void> {
    client.admit();
    bool arrived = false;
    const auto payload = bytes_of("no guard");
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
      EXPECT_TRUE(client.send_datagram(payload));
      auto read = co_await within(server.read_datagram(), 300ms);
      arrived = read && *read && **read == payload;
    }
    EXPECT_TRUE(arrived);
  });
}

// While validation is needed, an attempt is answered with a Retry; the dialling endpoint
// follows it and the connection is made as usual. The endpoint asks about every new
// attempt, with its address, and no more once it has stopped needing it.
TEST(AddressValidation, ADiallerFollowsTheRetryAndIsAccepted) {
  with_endpoints([](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto needed = std::make_shared<std::atomic<bool>>(true);
    server.validate_addresses_when(
        [asked, needed](const asio::ip::address& from, std::span<const asio::ip::address> unanswered) {
          EXPECT_EQ(from, asio::ip::address(asio::ip::address_v4::loopback()));  // in its plain form
          EXPECT_TRUE(unanswered.empty());  // one attempt at a time here
          ++*asked;
          return needed->load();
        });
    for (bool validate : {true, false}) {
      *needed = validate;
      const int asked_before = *asked;
      auto pair = co_await connect_pair(client, server);
      EXPECT_TRUE(pair) << "validation " << validate;
      if (!pair) co_return;
      // An attempt that came back with its token is not asked about again.
      EXPECT_EQ(*asked - asked_before, 1) << "validation " << validate;
      EXPECT_EQ(pair->server.remote_id(), client.id());
      auto opened = co_await pair->client.open_bi();
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      const bool written = co_await write_text(opened->send, "after the retry");
      EXPECT_TRUE(written);
      auto finished = co_await opened->send.finish();
      EXPECT_TRUE(finished);
      auto accepted = co_await pair->server.accept_bi();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      const std::string received = co_await read_to_end(accepted->recv);
      EXPECT_EQ(received, "after the retry");
    }
  });
}

// An attempt that was declined is not remembered: the Initial its client repeats is a new
// attempt, which may be taken, so the client gets in within its one dial. So it is when the
// attempt had come back with a Retry's token (the repeats carry it too).
TEST(AddressValidation, ADeclinedAttemptIsConsideredAfreshWhenItsClientRepeatsIt) {
  for (bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "after a Retry" : "without a Retry");
    with_endpoints([validate](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      server.validate_addresses_when(
          [validate](const asio::ip::address&, std::span<const asio::ip::address>) { return validate; });
      auto decline_then_accept = [](Endpoint server) -> asio::awaitable<Result<Connection>> {
        auto declined = co_await server.accept();
        if (!declined) co_return fail("no attempt");
        const auto from = declined->remote_address();
        declined->decline();
        auto again = co_await within(server.accept(), 10000ms);
        if (!again || !*again) co_return fail("the client's repeat was not taken as a new attempt");
        EXPECT_EQ((*again)->remote_address(), from);
        co_return co_await (*again)->accept();
      };
      auto [dialled, accepted] = co_await (within(client.connect(loopback_addr(server), kAlpn), 15000ms) &&
                                           decline_then_accept(server));
      EXPECT_TRUE(dialled && *dialled) << (dialled && !*dialled ? dialled->error() : "");
      EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error());
    });
  }
}

// An attempt counts among the unanswered ones that the rule is told of until its taker
// notes that it holds a place for it: from then on the taker's own count has it, and a
// second count would make later attempts answer a Retry too soon.
TEST(AddressValidation, AnAttemptItsTakerHoldsIsNoLongerCountedAsUnanswered) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "noted as held" : "not noted");
    with_endpoints([held](asio::any_io_executor, Endpoint client, Endpoint server) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto mutex = std::make_shared<std::mutex>();
      auto told = std::make_shared<std::vector<std::size_t>>();
      server.validate_addresses_when(
          [mutex, told](const asio::ip::address&, std::span<const asio::ip::address> unanswered) {
            std::lock_guard lock(*mutex);
            told->push_back(unanswered.size());
            return false;
          });
      auto take = [](Endpoint server) -> asio::awaitable<Result<Connection>> {
        auto incoming = co_await server.accept();
        if (!incoming) co_return fail("no attempt");
        co_return co_await incoming->accept();
      };
      // The first attempt stays unanswered while the second one comes in.
      auto second_while_first_waits = [&]() -> asio::awaitable<Result<Connection>> {
        auto first = co_await server.accept();
        if (!first) co_return fail("no first attempt");
        if (held) first->note_held();
        auto [dialled, taken] =
            co_await (within(client.connect(loopback_addr(server), kAlpn), 15000ms) && take(server));
        EXPECT_TRUE(dialled && *dialled);
        EXPECT_TRUE(taken);
        co_return co_await first->accept();
      };
      auto [dialled, taken] =
          co_await (within(client.connect(loopback_addr(server), kAlpn), 15000ms) && second_while_first_waits());
      EXPECT_TRUE(dialled && *dialled);
      EXPECT_TRUE(taken) << (taken ? "" : taken.error());
      std::lock_guard lock(*mutex);
      EXPECT_EQ(*told, (std::vector<std::size_t>{0, held ? 0u : 1u}));
    });
  }
}

}  // namespace
}  // namespace tavrin::quic
