// The networks that share the gateway's handler permits: which addresses count as one, how
// many permits one holds, and when a network must prove its address before it takes one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/network_shares.h"

namespace tavrin::gateway {
namespace {

asio::ip::address address(const std::string& text) { return asio::ip::make_address(text); }

struct KeyCase {
  const char* name;
  const char* first;
  const char* second;
  bool same_network;
};

TEST(NetworkShares, AddressesCountForTheirNetwork) {
  const KeyCase cases[] = {
      {"an IPv4 address is its own network", "203.0.113.7", "203.0.113.7", true},
      {"two IPv4 addresses are two networks", "203.0.113.7", "203.0.113.8", false},
      {"an IPv4-mapped address is its IPv4 address", "::ffff:203.0.113.7", "203.0.113.7", true},
      {"an IPv4-mapped address is not another IPv4 address", "::ffff:203.0.113.7", "203.0.113.8", false},
      {"two IPv6 addresses of one /64", "2001:db8:1:2:a::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"an IPv6 address with a scope and one without, of one /64", "fe80::1%1", "fe80::2", true},
      {"two IPv6 addresses of two /64s", "2001:db8:1:2::1", "2001:db8:9:2::1", false},
      {"two /64s that differ in their last prefix bit", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"an IPv6 address and the IPv4 address in its low bits", "2001:db8::cb00:7107", "203.0.113.7", false},
      // Forms that carry an IPv4 address count for that address, whatever else they hold.
      {"a 6to4 address is the IPv4 address of its site", "2002:cb00:7107:1:2:3:4:5", "203.0.113.7", true},
      {"two /64s of one 6to4 site", "2002:cb00:7107:1::1", "2002:cb00:7107:ffff::1", true},
      {"6to4 addresses of two IPv4 addresses", "2002:cb00:7107::1", "2002:cb00:7108::1", false},
      {"a NAT64 address is the IPv4 host it stands for", "64:ff9b::203.0.113.7", "203.0.113.7", true},
      {"two hosts behind one NAT64 translator", "64:ff9b::203.0.113.7", "64:ff9b::203.0.113.8", false},
      {"outside NAT64's well-known /96 the /64 counts", "64:ff9b::1:cb00:7107", "64:ff9b::2:cb00:7107", true},
      {"outside NAT64's well-known /96, not the IPv4 address", "64:ff9b::1:cb00:7107", "203.0.113.7", false},
      {"an IPv4-compatible address is its IPv4 address", "::203.0.113.7", "203.0.113.7", true},
      {"two IPv4-compatible addresses", "::203.0.113.7", "::203.0.113.8", false},
      {"the unspecified address is no IPv4 address", "::", "0.0.0.0", false},
      {"the loopback address is no IPv4 address", "::1", "0.0.0.1", false},
      {"the unspecified address and ::1 share their /64", "::", "::1", true},
      // Teredo: server 192.0.2.45, flags 0x8000, port 40000 and client 203.0.113.7, inverted.
      {"a Teredo address is its client's IPv4 address", "2001:0:c000:22d:8000:63bf:34ff:8ef8", "203.0.113.7", true},
      {"one client through two Teredo servers", "2001:0:c000:22d:8000:63bf:34ff:8ef8",
       "2001:0:c633:6401:0:63be:34ff:8ef8", true},
      {"two clients of one Teredo server", "2001:0:c000:22d:8000:63bf:34ff:8ef8", "2001:0:c000:22d:8000:63bf:34ff:8ef7",
       false},
      {"Teredo's client, not its server", "2001:0:c000:22d:8000:63bf:34ff:8ef8", "192.0.2.45", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share_key(address(c.first)) == share_key(address(c.second)), c.same_network)
        << share_key(address(c.first)).to_string() << " and " << share_key(address(c.second)).to_string();
  }
  EXPECT_EQ(share_key(address("::ffff:203.0.113.7")), address("203.0.113.7"));
  EXPECT_EQ(share_key(address("2001:db8:1:2:a:b:c:d")), address("2001:db8:1:2::"));
  EXPECT_EQ(share_key(address("2002:cb00:7107:1::1")), address("203.0.113.7"));
  EXPECT_EQ(share_key(address("64:ff9b::203.0.113.7")), address("203.0.113.7"));
  EXPECT_EQ(share_key(address("::203.0.113.7")), address("203.0.113.7"));
  EXPECT_EQ(share_key(address("2001:0:c000:22d:8000:63bf:34ff:8ef8")), address("203.0.113.7"));
  EXPECT_EQ(share_key(address("::1")), address("::"));
}

TEST(NetworkShares, ANetworkHoldsThreePermitsAtMost) {
  auto shares = std::make_shared<NetworkShares>();
  std::vector<std::shared_ptr<void>> held;
  // Three from one /64, each with an address of its own.
  for (const char* from : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"}) {
    auto hold = shares->take(address(from));
    ASSERT_TRUE(hold) << from;
    held.push_back(*hold);
  }
  EXPECT_FALSE(shares->take(address("2001:db8:1:2::4"))) << "a fourth hold from the same /64";
  EXPECT_TRUE(shares->take(address("2001:db8:1:3::1"))) << "another /64 has its own share";

  // An IPv4 address and its mapped form share one.
  std::vector<std::shared_ptr<void>> v4;
  for (const char* from : {"198.51.100.1", "::ffff:198.51.100.1", "198.51.100.1"}) {
    auto hold = shares->take(address(from));
    ASSERT_TRUE(hold) << from;
    v4.push_back(*hold);
  }
  EXPECT_FALSE(shares->take(address("::ffff:198.51.100.1")));

  // A 6to4 site holds the share of its IPv4 address, however many /64s it sends from, and
  // so do the NAT64 and Teredo forms of that address.
  std::vector<std::shared_ptr<void>> site;
  for (const char* from : {"2002:c633:6402:1::1", "2002:c633:6402:2::1", "2002:c633:6402:3::1"}) {
    auto hold = shares->take(address(from));
    ASSERT_TRUE(hold) << from;
    site.push_back(*hold);
  }
  for (const char* from : {"2002:c633:6402:4::1", "198.51.100.2", "64:ff9b::198.51.100.2", "::198.51.100.2",
                           "2001:0:c000:22d:8000:63bf:39cc:9bfd"}) {
    EXPECT_FALSE(shares->take(address(from))) << from;
  }

  // A hold goes back when its token is dropped.
  held.pop_back();
  EXPECT_TRUE(shares->take(address("2001:db8:1:2::9")));
}

TEST(NetworkShares, ANetworkThatHoldsOrAwaitsAPermitIsTold) {
  auto shares = std::make_shared<NetworkShares>();
  const std::vector<asio::ip::address> none;
  EXPECT_FALSE(shares->holds_or_awaits(address("192.0.2.1"), none));

  auto hold = shares->take(address("192.0.2.1"));
  ASSERT_TRUE(hold);
  EXPECT_TRUE(shares->holds_or_awaits(address("192.0.2.1"), none));
  EXPECT_TRUE(shares->holds_or_awaits(address("::ffff:192.0.2.1"), none));
  EXPECT_FALSE(shares->holds_or_awaits(address("192.0.2.2"), none));

  // An attempt not yet answered counts for its network.
  const std::vector<asio::ip::address> unanswered{address("2001:db8:5:6::1"), address("192.0.2.9")};
  EXPECT_TRUE(shares->holds_or_awaits(address("2001:db8:5:6::abcd"), unanswered));
  EXPECT_TRUE(shares->holds_or_awaits(address("::ffff:192.0.2.9"), unanswered));
  EXPECT_FALSE(shares->holds_or_awaits(address("2001:db8:5:7::1"), unanswered));

  hold->reset();
  EXPECT_FALSE(shares->holds_or_awaits(address("192.0.2.1"), none));
}

}  // namespace
}  // namespace tavrin::gateway
