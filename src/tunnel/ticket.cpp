/*
 * Checks the connection ticket that a host reads on a connection's first stream. read_ticket reads
 * the length-prefixed frame and refuses a frame over kMaxTicketFrame or one with bad UTF-8. It
 * then turns the shared TimeBase into the service's current Unix time through service_time_now and
 * hands the text to verify_ticket. verify_ticket checks the HMAC-SHA256 over everything before the
 * last "|", comparing in constant time, before it splits or parses any field. It then checks the
 * version, port, expiry window, peer id and id length. Every refusal is an empty optional with no
 * reason given.
 */
#include "tunnel/ticket.h"

#include <array>
#include <limits>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "storage/utf8_check.h"
#include "tunnel/stream_protocol.h"

namespace tavrin::tunnel {

namespace {

constexpr std::string_view kVersionTag = "tavrin-1";
constexpr std::size_t kSignatureSize = 32;  // HMAC-SHA256

// -1 marks a character that is not a hex digit; decode_hex then refuses the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits in either case, two per byte.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // An odd length cannot split into byte pairs. An empty text gives an empty vector, which later
  // fails the 32-byte size check.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "aF" gives 10 * 16 + 15 = 175.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// An optional "+" and one or more ASCII digits whose value is at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This checks before multiplying: value * 10 + digit stays within max exactly when value <=
    // (max - digit) / 10. With max 65535, "65535" passes, because 6553 > 65530 / 10 = 6553 is
    // false. "65536" stops at its last digit, because 6553 > 65529 / 10 = 6552.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::array<std::uint8_t, kSignatureSize>> hmac_sha256(std::string_view key, std::string_view data) {
  static const unsigned char kNoKey = 0;
  std::array<std::uint8_t, kSignatureSize> code{};
  unsigned int length = 0;
  // The key pointer is never null, even for an empty key; the length passed stays zero.
  const void* key_bytes = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), code.data(), &length) == nullptr ||
      length != kSignatureSize) {
    return std::nullopt;
  }
  return code;
}

}  // namespace

std::optional<std::string> verify_ticket(std::string_view ticket, std::string_view key, std::string_view peer_id,
                                         std::uint16_t gateway_port, std::uint64_t now) {
  // rfind makes the signature whatever follows the last bar, so the payload keeps its own bars.
  const auto bar = ticket.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view payload = ticket.substr(0, bar);
  const auto signature = decode_hex(ticket.substr(bar + 1));
  if (!signature) return std::nullopt;
  // A key longer than an int can say cannot be the gateway's; it refuses like a bad signature.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const auto expected = hmac_sha256(key, payload);
  // A signature that decoded to anything other than 32 bytes is refused before any comparison.
  if (!expected || signature->size() != kSignatureSize) return std::nullopt;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(signature->data(), expected->data(), kSignatureSize) != 0) return std::nullopt;

  // Only a signed payload is looked at.
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  std::string_view rest = payload;
  for (;;) {
    const auto next = rest.find('|');
    // This is checked before storing, so a sixth field refuses the ticket instead of writing past
    // fields.
    if (count == fields.size()) return std::nullopt;  // a sixth field
    fields[count++] = rest.substr(0, next);
    // A trailing "|" leaves an empty last field. For example, "a|b|" splits into "a", "b" and "".
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  if (count != fields.size()) return std::nullopt;

  if (fields[0] != kVersionTag) return std::nullopt;
  const auto port = parse_decimal(fields[1], std::numeric_limits<std::uint16_t>::max());
  if (!port || *port != gateway_port) return std::nullopt;
  const auto expiry = parse_decimal(fields[2], std::numeric_limits<std::uint64_t>::max());
  // For example, with now = 1000: 1065 passes, 1066 is refused (66 > 65), and 1000 is refused.
  // Because expiry > now is checked first, the subtraction cannot wrap.
  if (!expiry || *expiry <= now || *expiry - now > kMaxTicketLifetimeSeconds) return std::nullopt;
  if (fields[3] != peer_id) return std::nullopt;
  // Only the id's length is checked, not its characters.
  if (fields[4].size() != kTicketIdLength) return std::nullopt;
  return std::string(fields[4]);
}

std::optional<std::uint64_t> service_time_now(const ServiceClock& clock, std::chrono::steady_clock::time_point now) {
  // A now earlier than the learnt instant counts as zero seconds elapsed.
  const auto elapsed =
      now > clock.instant ? std::chrono::duration_cast<std::chrono::seconds>(now - clock.instant).count() : 0;
  // For example, 45 s after learning, the result is server_time + 45; at 46 s there is no result.
  if (elapsed >= kTimeBaseLifetime.count()) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(elapsed);
  // The sum saturates at the uint64 maximum instead of wrapping; verify_ticket then refuses every
  // expiry, since none can be greater.
  if (clock.server_time > std::numeric_limits<std::uint64_t>::max() - seconds) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return clock.server_time + seconds;
}

asio::awaitable<std::optional<std::string>> read_ticket(quic::RecvStream& stream, const HostKey& key,
                                                        quic::EndpointId peer, std::uint16_t gateway_port,
                                                        const TimeBase& time_base) {
  std::array<std::uint8_t, 2> length_bytes{};
  if (auto read = co_await stream.read_exact(length_bytes); !read) co_return std::nullopt;
  // The length is big-endian. Bytes 0x01 0x80 give 384, the largest frame accepted; 0x01 0x81
  // gives 385, which is refused.
  const std::size_t length = std::size_t{length_bytes[0]} << 8 | length_bytes[1];
  if (length > kMaxTicketFrame) co_return std::nullopt;
  std::string text(length, '\0');
  // A zero length skips the read. The empty text then fails verify_ticket, since it has no "|".
  if (length > 0) {
    auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (auto read = co_await stream.read_exact(span); !read) co_return std::nullopt;
  }
  // Bad UTF-8 refuses the frame before the clock is consulted.
  if (storage::utf8_error(text)) co_return std::nullopt;

  const auto clock = time_base.get();
  if (!clock) co_return std::nullopt;
  const auto now = service_time_now(*clock, time_base.now());
  if (!now) co_return std::nullopt;
  // The peer's endpoint id text must equal the fourth field byte for byte.
  co_return verify_ticket(text, key, quic::endpoint_id_text(peer), gateway_port, *now);
}

}  // namespace tavrin::tunnel
