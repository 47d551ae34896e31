// A player's whole way to a stream, with the real host executable as the gateway: the
// seat check installs the engine and pairs it through the gateway's pairing-job loop,
// the stream's bytes and datagrams cross the tunnel to the streaming host, and ending
// the stream releases the tunnel.
#include <gtest/gtest.h>

#include <map>

#include "engine/engine_stand_in.h"
#include "fixtures/background_program.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/host_gateway_service.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/streaming_host.h"
#include "gateway/gateway_test_support.h"
#include "tunnel/player_end.h"

namespace tavrin::engine {
namespace {

using namespace std::chrono_literals;

// What the engine sends to the streaming host's first TCP port once its stream starts.
constexpr std::string_view kGreeting = "hello Desktop";
using shell::calls::invoke;
using shell::calls::ok;
using testing::wait_for_file;
namespace gw = ::tavrin::gateway::testing;

class EndToEnd : public testing::EngineStandInTest {
 protected:
  EndToEnd() : EngineStandInTest("A\nB\nDesktop\n") {
    // The gateway process polls for pairing jobs and retries its PINs at the product's
    // pace (every 4 s; six attempts), so the player asks for the job's status at the
    // product's pace too.
    pairing_status_pause_ = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Timing{}.pairing_status_pause);
  }

  void SetUp() override {
    EngineStandInTest::SetUp();
    jobs_.on_paired(nullptr);  // the gaming PC decides, through the web API
    jobs_.relay_to(host_);
  }

  std::map<std::string, std::string> gateway_environment() const {
    return {{"LOCALAPPDATA", (root() / "local").string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"TAVRIN_TEST_ACCOUNT_SERVICE", service_.settings().origin},
            {"TAVRIN_TEST_ACCOUNT_AUTHORITY", service_.settings().authority_file.string()},
            {"TAVRIN_TEST_GATEWAY_BIND", "127.0.0.1"}};
  }

  // Whether the transport still holds the tunnel's connection open.
  bool tunnel_connection_open() {
    auto slot = state_->tunnel.try_lock();
    const auto* tunnel = slot ? dynamic_cast<const tunnel::Tunnel*>((**slot).get()) : nullptr;
    return tunnel && tunnel->is_open();
  }

  tavrin::testing::HostGatewayService host_{service_, gw::kTestHostKey};
};

TEST_F(EndToEnd, SeatCheckPlayStatusAndDisconnectThroughTheGateway) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  auto gateway_port = gw::GatewayPort::pick();
  const std::uint16_t port = gateway_port.port;
  tavrin::testing::StreamingHost streaming_host(port);
  pair_when_sunshine_takes_the_pin(*gateway_port.sunshine);
  tavrin::testing::provision_host_files(root() / "local" / "TavrinControl", gw::kTestHostKey, gw::kCredentialsJson,
                                        port);
  tavrin::testing::BackgroundProgram gateway(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)},
                                             gateway_environment());
  ASSERT_TRUE(host_.wait_for_registrations(1, testing::kPatience)) << gateway.standard_error();
  const auto endpoint = host_.registered_endpoint();
  ASSERT_TRUE(endpoint);
  tavrin::testing::ConnectTickets tickets(service_, gw::kTestHostKey, port, *endpoint);

  // The player's seat serves the streaming ports on another base: both ends share this machine.
  const std::uint16_t seat_port = tavrin::testing::free_port_base({port});
  sign_in(R"({"format":1,"label":"Den","address":"100.64.0.7","port":)" + std::to_string(seat_port) +
          R"(,"maxFps":60,"games":["B","A","C"],"desktop":"Desktop"})");

  // Installs the engine, pairs it through a job that the gateway hands to the web API,
  // lists the gaming PC's apps and closes the tunnel again.
  EXPECT_EQ(invoke("check_seat", "{}", handle()), ok(R"(["B","A"])")) << gateway.standard_error();
  EXPECT_FALSE(tunnel_open());
  ASSERT_EQ(jobs_.pins().size(), 1u);
  const auto results = host_.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "job-1");
  EXPECT_EQ(results[0].status, "paired");
  const auto submissions = gateway_port.sunshine->pin_submissions();
  ASSERT_FALSE(submissions.empty());
  EXPECT_EQ(submissions.back().body, R"({"name":"Tavrin","pin":")" + jobs_.pins()[0] + R"("})");

  // The stream runs through a tunnel of its own.
  EXPECT_EQ(invoke("play", "{}", handle()), ok("null")) << gateway.standard_error();
  EXPECT_TRUE(tunnel_open());
  const std::string args = wait_for_file(engine_dir() / "stream.args");
  EXPECT_NE(args.find("\n127.0.0.1:" + std::to_string(seat_port) + "\nDesktop\n"), std::string::npos) << args;
  EXPECT_TRUE(streaming_host.wait_until([&] { return streaming_host.tcp_received(0).size() >= kGreeting.size(); },
                                        testing::kPatience))
      << "connections at the streaming host: " << streaming_host.tcp_connections(0)
      << ", tunnel open: " << tunnel_connection_open() << "\n"
      << gateway.standard_error();
  EXPECT_EQ(streaming_host.tcp_received(0), kGreeting);
  EXPECT_EQ(wait_for_file(engine_dir() / "stream.reply"), "hello\n");
  EXPECT_EQ(wait_for_file(engine_dir() / "stream.datagram"), "datagram");
  EXPECT_EQ(streaming_host.udp_received(0), std::vector<std::string>{"datagram"});

  auto status = invoke("player_status", "{}", handle());
  EXPECT_NE(status.json.find(R"("activeGame":"Desktop")"), std::string::npos) << status.json;
  EXPECT_TRUE(tunnel_open());

  end_stream();
  EXPECT_TRUE(tunnel_open());  // until the status sees that the stream ended
  status = invoke("player_status", "{}", handle());
  EXPECT_EQ(status.json.find("\"activeGame\":\""), std::string::npos) << status.json;
  EXPECT_FALSE(tunnel_open());

  // The gateway took its player slot back: the next seat check is admitted, and the
  // engine is still paired.
  EXPECT_EQ(invoke("check_seat", "{}", handle()), ok(R"(["B","A"])")) << gateway.standard_error();
  EXPECT_EQ(jobs_.pins().size(), 1u);
  EXPECT_FALSE(tunnel_open());
}

}  // namespace
}  // namespace tavrin::engine
