/*
 * Checks that a 32-byte endpoint id parses from exactly two text forms, 64 lower-case hex digits
 * or 52 unpadded base32 letters in either case, and that socket addresses parse and print back to
 * the same text for IPv4 and bracketed IPv6 while every other shape is refused.
 */
#include "quic/endpoint_addr.h"

#include <gtest/gtest.h>

#include <cctype>

namespace tavrin::quic {
namespace {

TEST(EndpointId, HexAndBase32FormsReadTheSameKey) {
  EndpointId id{};
  // Each byte is i * 37 + 1 cut to eight bits (i = 7 gives 260, stored as 4); 37 is odd, so no two
  // positions hold the same value.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 37 + 1);
  const std::string hex = endpoint_id_text(id);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(parse_endpoint_id(hex), id);

  // RFC 4648 base32 of the same 32 bytes, without padding.
  const std::string b32 = "aetew4evxlpqikkoooml3yqhfrixng6a4ufc6vdzt3b6qdjsk56a";
  EXPECT_EQ(parse_endpoint_id(b32), id);
  std::string upper = b32;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_endpoint_id(upper), id);
}

TEST(EndpointId, RefusesOtherForms) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(parse_endpoint_id(hex));
  EXPECT_FALSE(parse_endpoint_id(std::string(64, 'A')));  // upper-case hex
  EXPECT_FALSE(parse_endpoint_id(std::string(63, 'a')));
  EXPECT_FALSE(parse_endpoint_id(std::string(51, 'a')));
  EXPECT_FALSE(parse_endpoint_id(std::string(52, '1')));  // not in the alphabet
  // 52 letters carry 260 bits but the id uses 256, so the last letter's low 4 bits must be zero;
  // 'b' sets one of them.
  EXPECT_FALSE(parse_endpoint_id(std::string(51, 'a') + "b"));  // non-zero padding bits
  EXPECT_FALSE(parse_endpoint_id(""));
}

TEST(IpAddr, ReadsAndWritesBothFamilies) {
  for (std::string_view text : {"127.0.0.1:5000", "[::1]:443", "10.1.2.3:0"}) {
    auto addr = parse_ip_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(ip_addr_text(*addr), text);
  }
  for (std::string_view text : {"127.0.0.1", "::1:5", "[127.0.0.1]:5", "1.2.3.4:65536", "1.2.3.4:x",
                                "host:5", "[::1]5", ":5"}) {
    EXPECT_FALSE(parse_ip_addr(text)) << text;
  }
}

}  // namespace
}  // namespace tavrin::quic
