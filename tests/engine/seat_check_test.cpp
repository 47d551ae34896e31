// check_seat and play as the page calls them: the early refusals, then a whole run
// through the tunnel to a test gateway and the streaming-host stand-in.
#include "engine/seat_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/engine_stand_in.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/port_base.h"
#include "fixtures/streaming_host.h"
#include "storage/player_file.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the engine sends to the streaming host's first TCP port once its stream starts.
constexpr std::string_view kGreeting = "hello Desktop";
using shell::calls::error;
using shell::calls::invoke;
using shell::calls::ok;

using testing::read_file;
using testing::wait_for_file;

std::string seat_json(std::uint16_t port, bool desktop = true) {
  return R"({"format":1,"label":"Den","address":"100.64.0.7","port":)" + std::to_string(port) +
         R"(,"maxFps":60,"games":["B","A","C"],"desktop":)" + (desktop ? R"("Desktop")" : "null") + "}";
}

class SeatCheck : public testing::EngineStandInTest {
 protected:
  SeatCheck() : EngineStandInTest("A\nB\nDesktop\n") {}
};

TEST_F(SeatCheck, RefusalsBeforeTheTunnel) {
  const auto refusal = error(R"("This action is unavailable in this application.")");
  EXPECT_EQ(invoke("check_seat", "{}", handle(shell::calls::kHost)), refusal);
  EXPECT_EQ(invoke("play", R"({"game":"A"})", handle(shell::calls::kHost)), refusal);
  EXPECT_EQ(invoke("check_seat", "{}", handle()), error(R"("Sign in to Tavrin.")"));
  EXPECT_EQ(invoke("play", "{}", handle()), error(R"("Sign in to Tavrin.")"));

  sign_in(seat_json(47989, false));
  EXPECT_EQ(invoke("play", R"({"game":null})", handle()), error(R"("Desktop access has not been assigned.")"));
  const auto not_assigned = error(R"("This game has not been assigned to your account.")");
  for (const char* game : {R"({"game":"a"})", R"({"game":""})", R"({"game":"Desktop"})", R"({"game":"D"})"})
    EXPECT_EQ(invoke("play", game, handle()), not_assigned) << game;

  {
    platform::ProcessCommand sleeper{"/bin/sleep", {"30"}};
    auto running = platform::spawn_process(sleeper);
    ASSERT_TRUE(running);
    auto slot = state_->stream.lock();
    **slot = runtime::ActiveStream{std::move(*running), "B"};
  }
  EXPECT_EQ(invoke("play", R"({"game":"A"})", handle()), error(R"("A stream is already open.")"));
  EXPECT_FALSE(tunnel_open());
  EXPECT_TRUE(service_.http().requests("POST", "/v1/connect").empty());
  auto slot = state_->stream.lock();
  ASSERT_TRUE((**slot)->process.terminate());
}

TEST_F(SeatCheck, AWholeStreamThroughTheTunnel) {
  const std::uint16_t host_port = tavrin::testing::free_port_base();
  const std::uint16_t seat_port = tavrin::testing::free_port_base({host_port});
  tavrin::testing::StreamingHost streaming_host(host_port);
  tavrin::testing::TestGateway gateway(host_port, "host-key", testing::patient_timing());
  gateway.register_now();
  tavrin::testing::ConnectTickets tickets(service_, "host-key", host_port, gateway.addr());
  sign_in(seat_json(seat_port));

  // A failed pairing is the answer of both, and neither keeps the tunnel.
  jobs_.script({"failed"});
  const auto not_paired =
      error(R"("This device could not pair with your desktop. Check that Tavrin Host is available.")");
  EXPECT_EQ(invoke("check_seat", "{}", handle()), not_paired);
  EXPECT_FALSE(tunnel_open());
  EXPECT_EQ(invoke("play", R"({"game":"A"})", handle()), not_paired);
  EXPECT_FALSE(tunnel_open());
  jobs_.script({"paired"});

  // Installs, pairs through a pairing job, lists, and closes the tunnel again.
  EXPECT_EQ(invoke("check_seat", "{}", handle()), ok(R"(["B","A"])"));
  EXPECT_EQ(jobs_.pins().size(), 3u);
  EXPECT_FALSE(tunnel_open());

  EXPECT_EQ(invoke("play", R"({"game":"C"})", handle()), error(R"("The host is not offering this workspace.")"));
  EXPECT_FALSE(tunnel_open());

  // A failure once the gaming PC is known to offer the app leaves the tunnel open.
  records::Player bad = storage::default_player();
  bad.preferences.bitrate = 30000;
  ASSERT_TRUE(storage::save_player(handle(), bad));
  EXPECT_EQ(invoke("play", "{}", handle()),
            error(R"("Choose a supported resolution and a bitrate between 5 and 25 Mbps.")"));
  EXPECT_TRUE(tunnel_open());
  ASSERT_TRUE(storage::save_player(handle(), storage::default_player()));

  EXPECT_EQ(invoke("play", "{}", handle()), ok("null"));
  EXPECT_TRUE(tunnel_open());
  const std::string address = "127.0.0.1:" + std::to_string(seat_port);
  EXPECT_EQ(wait_for_file(engine_dir() / "stream.args"),
            "stream\n--resolution\n1366x768\n--fps\n60\n--bitrate\n20000\n--packet-size\n1024\n--video-codec\nH.264\n"
            "--video-decoder\nhardware\n--display-mode\nfullscreen\n--no-performance-overlay\n--multi-controller\n" +
                address + "\nDesktop\n");
  // The engine's bytes reach the streaming host's port and its echo comes back.
  EXPECT_TRUE(
      streaming_host.wait_until([&] { return streaming_host.tcp_received(0).size() >= kGreeting.size(); }, testing::kPatience));
  EXPECT_EQ(streaming_host.tcp_received(0), kGreeting);
  EXPECT_EQ(wait_for_file(engine_dir() / "stream.reply"), "hello\n");
  EXPECT_EQ(wait_for_file(engine_dir() / "stream.datagram"), "datagram");
  EXPECT_EQ(streaming_host.udp_received(0), std::vector<std::string>{"datagram"});

  auto status = invoke("player_status", "{}", handle());
  EXPECT_NE(status.json.find(R"("recentGames":["Desktop"],"engineReady":true,"activeGame":"Desktop")"),
            std::string::npos)
      << status.json;
  // The seat check keeps the tunnel of a running stream.
  EXPECT_EQ(invoke("check_seat", "{}", handle()), ok(R"(["B","A"])"));
  EXPECT_TRUE(tunnel_open());
  EXPECT_EQ(invoke("play", R"({"game":"A"})", handle()), error(R"("A stream is already open.")"));

  end_stream();
  status = invoke("player_status", "{}", handle());
  EXPECT_EQ(status.json.find("activeGame\":\""), std::string::npos) << status.json;
  EXPECT_FALSE(tunnel_open());
}

}  // namespace
}  // namespace tavrin::engine
