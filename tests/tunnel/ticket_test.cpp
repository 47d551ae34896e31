/*
 * Tests for ticket checking, run against fixed inputs and against random bytes. A ticket is five
 * bar-separated fields (version tag, port, expiry, peer, id), then a bar and a signature over
 * exactly those fields. verify_ticket gives the ticket's id only when every field matches the
 * expected key, peer, port and current service time. The file also pins the stream ALPN text and
 * how service_time_now advances a learnt service clock.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/connect_tickets.h"
#include "tunnel/stream_protocol.h"
#include "tunnel/ticket.h"

namespace tavrin::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::sign_ticket_payload;

const std::string kKey = "host-key-\xC3\xA9";
// Peer of 64 lower-case hex characters; it is compared exactly, so the same text in upper case is
// refused.
const std::string kPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
// kNow is the service time handed to verify_ticket; the cases below show an expiry passes only
// when kNow < expiry ≤ kNow + 65, so 1001 and 1065 pass while 1000 and 1066 fail.
constexpr std::uint16_t kPort = 39241;
constexpr std::uint64_t kNow = 1000;

// Signs the payload text as given, so any field can be malformed and still carry a matching
// signature; a refusal then comes from the field check, not the signature.
std::string signed_ticket(const std::string& payload, const std::string& key = kKey) {
  return payload + "|" + sign_ticket_payload(payload, key);
}

// The defaults match kPort, kPeer and kId, with an expiry 30 s after kNow, so payload() alone
// gives an accepted ticket.
std::string payload(const std::string& port = "39241", const std::string& expiry = "1030",
                    const std::string& peer = kPeer, const std::string& id = kId) {
  return "tavrin-1|" + port + "|" + expiry + "|" + peer + "|" + id;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(StreamAlpn, IsTheFifteenBytesOfTheProtocolName) {
  EXPECT_EQ(build_stream_alpn(), "tavrin/stream/1");
  EXPECT_EQ(build_stream_alpn().size(), 15u);
}

TEST(VerifyTicket, AcceptsAWellFormedTicketAndGivesItsId) {
  auto id = verify_ticket(signed_ticket(payload()), kKey, kPeer, kPort, kNow);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kId);
}

TEST(VerifyTicket, ChecksEveryFieldAndTheSignature) {
  const std::string good = signed_ticket(payload());
  // Everything after the last bar is the 64 hex digits of the good signature, which the cases
  // below cut, extend or alter.
  const std::string signature = good.substr(good.rfind('|') + 1);
  struct Case {
    const char* name;
    std::string ticket;
    bool accepted;
  };
  // Only "a changed payload" reuses the good signature over other fields; the rest are signed
  // afresh, so each refusal there isolates one field rule: a plus sign or leading zeros in the
  // port parse, but a space, minus sign or value above 65535 do not.
  const std::vector<Case> cases = {
      {"no bar at all", "tavrin-1", false},
      {"empty signature", payload() + "|", false},
      {"63 digits", payload() + "|" + signature.substr(0, 63), false},
      {"65 digits", payload() + "|" + signature + "0", false},
      {"31 bytes of signature", payload() + "|" + signature.substr(0, 62), false},
      {"33 bytes of signature", payload() + "|" + signature + "00", false},
      {"a non-hex digit", payload() + "|" + signature.substr(0, 63) + "g", false},
      {"upper-case signature", payload() + "|" + upper(signature), true},
      {"another key", signed_ticket(payload(), kKey + "x"), false},
      {"a changed payload", "tavrin-1|39241|1031|" + kPeer + "|" + kId + "|" + signature, false},
      {"expiry equal to now", signed_ticket(payload("39241", "1000")), false},
      {"expiry a second ahead", signed_ticket(payload("39241", "1001")), true},
      {"expiry 65 s ahead", signed_ticket(payload("39241", "1065")), true},
      {"expiry 66 s ahead", signed_ticket(payload("39241", "1066")), false},
      {"expiry in the past", signed_ticket(payload("39241", "999")), false},
      {"expiry beyond 64 bits", signed_ticket(payload("39241", "18446744073709551616")), false},
      {"port with a plus sign", signed_ticket(payload("+39241")), true},
      {"port with a leading zero", signed_ticket(payload("039241")), true},
      {"port with a trailing space", signed_ticket(payload("39241 ")), false},
      {"port with a minus sign", signed_ticket(payload("-39241")), false},
      {"empty port", signed_ticket(payload("")), false},
      {"a plus sign alone", signed_ticket(payload("+")), false},
      {"port above 65535", signed_ticket(payload("104777")), false},
      {"another port", signed_ticket(payload("39242")), false},
      {"upper-case peer", signed_ticket(payload("39241", "1030", upper(kPeer))), false},
      {"another peer", signed_ticket(payload("39241", "1030", std::string(64, 'b'))), false},
      {"id of 35 bytes", signed_ticket(payload("39241", "1030", kPeer, kId.substr(1))), false},
      {"id of 37 bytes", signed_ticket(payload("39241", "1030", kPeer, kId + "x")), false},
      {"a sixth field", signed_ticket(payload() + "|extra"), false},
      {"an empty sixth field", signed_ticket(payload() + "|"), false},
      {"four fields", signed_ticket("tavrin-1|39241|1030|" + kPeer), false},
      {"version tag differs", signed_ticket("tavrin-2|39241|1030|" + kPeer + "|" + kId), false},
      {"version tag in upper case", signed_ticket("TAVRIN-1|39241|1030|" + kPeer + "|" + kId), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_ticket(c.ticket, kKey, kPeer, kPort, kNow).has_value(), c.accepted) << c.name;
  }
}

TEST(VerifyTicket, AnEmptyKeyStillSigns) {
  // An empty key is still a key: a ticket signed with it passes only when verified with the empty
  // key.
  EXPECT_TRUE(verify_ticket(signed_ticket(payload(), ""), "", kPeer, kPort, kNow));
  EXPECT_FALSE(verify_ticket(signed_ticket(payload(), ""), "k", kPeer, kPort, kNow));
}

TEST(ServiceTimeNow, AddsTheWholeSecondsSinceTheClockWasLearnt) {
  const auto learnt = std::chrono::steady_clock::now();
  const ServiceClock clock{learnt, 5000};
  EXPECT_EQ(service_time_now(clock, learnt), 5000u);
  // 1999 ms holds one whole second, so 5000 + 1 = 5001.
  EXPECT_EQ(service_time_now(clock, learnt + 1999ms), 5001u);
  EXPECT_EQ(service_time_now(clock, learnt + 45s + 999ms), 5045u);  // 45 s is still used
  // 46 s or more after the clock was learnt, no time is given at all.
  EXPECT_FALSE(service_time_now(clock, learnt + 46s));
  EXPECT_EQ(service_time_now(clock, learnt - 10s), 5000u);  // a clock that reads earlier counts 0
  // Adding 10 to two below the largest value stops at the largest value instead of wrapping.
  EXPECT_EQ(service_time_now({learnt, ~std::uint64_t{0} - 2}, learnt + 10s), ~std::uint64_t{0});
}

// Random texts, and valid tickets with random bytes changed, are refused safely unless they
// still carry the right signature.
TEST(VerifyTicket, RandomInputIsRefusedSafely) {
  // A fixed seed, so a failing round recurs on every run.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string good = signed_ticket(payload());
  const std::string alphabet = "tavrin-1|+0123456789abcdefABCDEF ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      // Lengths run from 0 to 510.
      const int length = byte(random) + byte(random);
      for (int i = 0; i < length; ++i) {
        // Rounds divisible by 4 take any byte; the other even rounds draw from the characters a
        // ticket uses, so more texts get past the first parsing steps.
        text += round % 4 == 0 ? static_cast<char>(byte(random)) : alphabet[byte(random) % alphabet.size()];
      }
    } else {
      text = good;
      const int changes = 1 + byte(random) % 4;
      for (int i = 0; i < changes; ++i) {
        // The index is reduced modulo the ticket's length, so it stays inside it; a change may
        // write a byte back unchanged or only change a signature letter's case, which is why a
        // changed ticket can still pass.
        text[static_cast<std::size_t>(byte(random) * 7919) % text.size()] = static_cast<char>(byte(random));
      }
    }
    auto id = verify_ticket(text, kKey, kPeer, kPort, kNow);
    if (id) {
      // Only the untouched ticket passes (its signature's digits may change case).
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower, good);
      EXPECT_EQ(*id, kId);
    }
  }
}

}  // namespace
}  // namespace tavrin::tunnel
