#pragma once
// A stand-in streaming engine for the engine tests: a shell script packed as
// Moonlight.exe. Its state lives in files of its working directory, the engine folder:
//   paired          `list` succeeds only when it exists, printing the file `apps`;
//   list-failures   a count of `list` runs that still fail after pairing;
//   calls.log       one line per run: its arguments;
//   pair.args, stream.args   the arguments of the last `pair` and `stream`, one a line;
//   stream.reply    what `stream` read back after sending "hello <app>" to the TCP port
//                   of its address;
//   stream.datagram what came back after it sent the datagram "datagram" to the first
//                   UDP port (the address's port + 9);
//   pair.pid        the process id of the last `pair`.
// `pair` and `stream` show one window (the x11_window helper) when there is a display
// and run until it is asked to close; without a display they wait out two minutes,
// longer than any test may run. Once the window exists, pair.ready or stream.ready is
// there. What it waits for through the tunnel it waits for up to a minute: a loaded
// machine running sanitizer builds may take seconds for a round trip.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_archive.h"
#include "fixtures/account_service.h"
#include "fixtures/eventually.h"
#include "fixtures/https_service.h"
#include "fixtures/pairing_jobs.h"
#include "fixtures/paths.h"
#include "fixtures/sunshine_web_api.h"
#include "fixtures/test_gateway.h"
#include "fixtures/x11_window.h"
#include "fixtures/zip_writer.h"
#include "json/value.h"
#include "runtime/timing.h"
#include "shell/dispatch_helpers.h"
#include "storage/temp_home.h"

namespace tavrin::engine::testing {

inline std::string engine_stand_in_script() {
  const std::string window = (tavrin::testing::test_binary_dir() / "x11_window").string();
  return "#!/bin/bash\n"
         "echo \"$*\" >> calls.log\n"
         "show() { if [ -n \"$DISPLAY\" ]; then exec '" + window + "' --windows 1 --lifetime 120 --ready-file \"$1\"; fi;"
         " exec sleep 120; }\n"
         "case \"$1\" in\n"
         "  list)\n"
         "    [ -f paired ] || exit 3\n"
         "    if [ -f list-failures ]; then\n"
         "      n=$(cat list-failures)\n"
         "      if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > list-failures; exit 4; fi\n"
         "    fi\n"
         "    [ -f apps ] && cat apps\n"
         "    exit 0 ;;\n"
         "  pair) printf '%s\\n' \"$@\" > pair.args; echo $$ > pair.pid; show pair.ready ;;\n"
         "  stream)\n"
         "    printf '%s\\n' \"$@\" > stream.args\n"
         "    port=${18##*:}\n"
         "    if exec 3<>/dev/tcp/127.0.0.1/$port; then printf 'hello %s' \"${19}\" >&3; read -r -t 60 -n 5 reply <&3;"
         " echo \"$reply\" > stream.reply; exec 3>&-; fi\n"
         "    if exec 4<>/dev/udp/127.0.0.1/$((port + 9)); then printf 'datagram' >&4;"
         " timeout 60 dd bs=2048 count=1 status=none <&4 > stream.datagram; exec 4>&-; fi\n"
         "    show stream.ready ;;\n"
         "esac\n"
         "exit 2\n";
}

inline std::string engine_stand_in_archive() {
  return tavrin::testing::make_zip({{"Moonlight.exe", engine_stand_in_script()}, {"portable.dat", ""}});
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

using tavrin::testing::kPatience;

// The file once the engine has written something into it (it runs on its own); empty
// when nothing came within kPatience.
inline std::string wait_for_file(const std::filesystem::path& path) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string content = read_file(path);
  while (content.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    content = read_file(path);
  }
  return content;
}

// The product's timing with short pauses, and every limit that these tests merely wait
// under (the account service's answers, the tunnel's connect and admission) at kPatience:
// none of these tests is about those limits, and a loaded machine must not run into them.
inline runtime::Timing patient_timing() {
  using namespace std::chrono_literals;
  runtime::Timing timing;
  timing.account_request_limit = kPatience;
  timing.peer_connect_limit = kPatience;
  timing.answer_byte_limit = kPatience;
  timing.handshake_limit = kPatience;
  timing.first_stream_limit = kPatience;
  timing.ticket_read_limit = kPatience;
  timing.port_slot_limit = kPatience;
  timing.paired_list_pause = 20ms;
  return timing;
}

// A player's home with the stand-in engine served for download, the account service
// with its pairing jobs, and short pauses. A pairing job that is decided "paired" pairs
// the engine with `apps_after_pairing` as the gaming PC's apps.
class EngineStandInTest : public storage::testing::TempHome {
 protected:
  explicit EngineStandInTest(std::string apps_after_pairing) : apps_after_pairing_(std::move(apps_after_pairing)) {}

  void SetUp() override {
    TempHome::SetUp();
    archive_ = engine_stand_in_archive();
    downloads_.answer("GET", "/engine.zip",
                      tavrin::testing::ScriptedAnswer::text(200, archive_, "application/zip"));
    jobs_.on_paired([this](const std::string&) {
      // The gaming PC decides only once the engine shows its pairing window, as a person
      // types the PIN there.
      if (tavrin::testing::have_x_display()) wait_for_file(engine_dir() / "pair.ready");
      std::ofstream(engine_dir() / "apps") << apps_after_pairing_;
      std::ofstream(engine_dir() / "paired");
    });
  }

  runtime::ApplicationHandle handle(std::string_view identifier = shell::calls::kPlayer) {
    using namespace std::chrono_literals;
    runtime::Timing timing = patient_timing();
    timing.pairing_status_pause = pairing_status_pause_;
    return runtime::ApplicationHandle(
        runtime::ApplicationSettings{
            .identifier = std::string(identifier),
            .timing = timing,
            .account_service_override = service_.settings(),
            .engine_archive_override = runtime::EngineArchiveOverride{
                downloads_.origin() + "/engine.zip", sha256_hex(archive_),
                tavrin::testing::HttpsService::authority_file()}},
        state_);
  }
  void sign_in(const std::string& seat_json = "null") {
    service_.add_account("Ada", "key-1", seat_json);
    ASSERT_TRUE(shell::calls::invoke("account_login", R"({"username":"Ada","accessKey":"key-1"})", handle()).ok);
  }
  std::filesystem::path engine_dir() const { return data_home() / shell::calls::kPlayer / "Moonlight-6.2.0"; }

  // Whether the tunnel slot holds a tunnel (it is free whenever no command runs).
  bool tunnel_open() {
    auto slot = state_->tunnel.try_lock();
    EXPECT_TRUE(slot);
    return slot && **slot != nullptr;
  }

  // Ends the running stream as the player does, with `disconnect` asking its window to
  // close (without a display there is none: it is killed), and waits until it exited.
  void end_stream() {
    if (tavrin::testing::have_x_display()) {
      wait_for_file(engine_dir() / "stream.ready");
      EXPECT_EQ(shell::calls::invoke("disconnect", "{}", handle()), shell::calls::ok("null"));
    } else {
      auto slot = state_->stream.lock();
      ASSERT_TRUE((**slot)->process.terminate());
    }
    auto slot = state_->stream.lock();
    EXPECT_NE(tavrin::testing::wait_for_exit((**slot)->process, kPatience), -1);
  }

  // Pairs the engine the way the gaming PC does: when `sunshine` is handed the PIN that the
  // engine's `pair` shows (once its window is up), and only then. Any other PIN is refused.
  void pair_when_sunshine_takes_the_pin(tavrin::testing::SunshineWebApi& sunshine) {
    sunshine.http().handle("POST", "/api/pin", [this](const tavrin::testing::RecordedRequest& request) {
      auto body = json::parse(request.body);
      const std::string* pin = body ? (*body)["pin"].as_string() : nullptr;
      // The engine shows its PIN once its `pair` has started.
      const std::string args = wait_for_file(engine_dir() / "pair.args");  // pair, --pin, PIN, ADDR
      if (pin == nullptr || args.find("\n--pin\n" + *pin + "\n") == std::string::npos)
        return tavrin::testing::ScriptedAnswer::json(200, R"({"status":false})");
      if (tavrin::testing::have_x_display()) wait_for_file(engine_dir() / "pair.ready");
      std::ofstream(engine_dir() / "apps") << apps_after_pairing_;
      std::ofstream(engine_dir() / "paired");
      return tavrin::testing::ScriptedAnswer::json(200, R"({"status":true})");
    });
  }

  std::string apps_after_pairing_;
  std::chrono::milliseconds pairing_status_pause_{20};
  std::string archive_;
  tavrin::testing::HttpsService downloads_;
  tavrin::testing::AccountService service_;
  tavrin::testing::PairingJobs jobs_{service_};
  std::shared_ptr<runtime::Runtime> state_ = std::make_shared<runtime::Runtime>();
};

}  // namespace tavrin::engine::testing
