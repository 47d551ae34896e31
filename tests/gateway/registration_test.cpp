#include "gateway/registration.h"

#include <gtest/gtest.h>

#include "fixtures/run_async.h"
#include "gateway_test_support.h"
#include "json/writer.h"

namespace tavrin::gateway {
namespace {

TEST(Registration, ServerTimeMustBeAPlainUnsignedInteger) {
  struct Case { const char* answer; std::optional<std::uint64_t> time; };
  const Case cases[] = {
      {R"({"serverTime":0})", 0},
      {R"({"serverTime":1700000000,"other":1})", 1700000000},
      {R"({"serverTime":18446744073709551615})", 18446744073709551615ull},
      {R"({"serverTime":18446744073709551616})", std::nullopt},
      {R"({"serverTime":-1})", std::nullopt},
      {R"({"serverTime":-0})", std::nullopt},
      {R"({"serverTime":1.0})", std::nullopt},
      {R"({"serverTime":1e3})", std::nullopt},
      {R"({"serverTime":"1700000000"})", std::nullopt},
      {R"({"serverTime":null})", std::nullopt},
      {R"({"servertime":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1700000000])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer) << c.answer;
    EXPECT_EQ(read_server_time(*answer), c.time) << c.answer;
  }
}

TEST(Registration, BodyHasTheEndpointThenThePort) {
  quic::EndpointAddr endpoint;
  endpoint.id.fill(0xab);
  endpoint.addrs.insert(*quic::parse_ip_addr("127.0.0.1:4000"));
  const std::string id(64, 'b');
  const std::string hex = std::string(64, 'a');
  std::string expected_id;
  for (int i = 0; i < 32; ++i) expected_id += "ab";
  EXPECT_EQ(json::write_compact(registration_body(endpoint, 39241)),
            R"({"endpoint":{"addrs":[{"Ip":"127.0.0.1:4000"}],"id":")" + expected_id + R"("},"port":39241})");
}

TEST(Registration, ProbeConnectsOnlyWhileSomethingListens) {
  auto picked = testing::GatewayPort::pick();
  EXPECT_FALSE(::tavrin::testing::run_async(probe_loopback(picked.port)));
  testing::PortListener listener(picked.port);
  EXPECT_TRUE(::tavrin::testing::run_async(probe_loopback(picked.port)));
}

}  // namespace
}  // namespace tavrin::gateway
