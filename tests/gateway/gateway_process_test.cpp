// The real host executable in gateway mode, against the stand-ins on 127.0.0.1.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "account/session_commands.h"
#include "fixtures/account_service.h"
#include "fixtures/eventually.h"
#include "fixtures/background_program.h"
#include "fixtures/connect_tickets.h"
#include "fixtures/host_gateway_service.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/port_base.h"
#include "fixtures/run_program.h"
#include "fixtures/streaming_host.h"
#include "gateway/host_files.h"
#include "platform/data_protection.h"
#include "gateway_process.h"
#include "gateway_test_support.h"
#include "records/readers.h"
#include "runtime/spawn.h"
#include "storage/file_io.h"
#include "tunnel/player_end.h"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using ::tavrin::testing::AccountService;
using ::tavrin::testing::BackgroundProgram;
using ::tavrin::testing::HostGatewayService;
using ::tavrin::testing::kPatience;
using ::tavrin::testing::ProgramOutput;
using ::tavrin::testing::run_program;
using testing::GatewayProcess;

TEST_F(GatewayProcess, CommandLine) {
  // Credentials that do not read as a record end the gateway right after the port has
  // chosen their file, so the message tells which file was read.
  const std::string not_a_record = R"({"username":"sunshine"})";
  for (std::uint16_t port : {1030, 65514}) provision(testing::kTestHostKey, not_a_record, port);
  provision(testing::kTestHostKey, not_a_record, std::nullopt);  // the default port's file
  const std::string not_read = records::json_read_sunshine_credentials(not_a_record).error() + "\n";
  const std::string no_file = storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)) + "\n";
  // The line that names the file comes first; the message stays the last line.
  auto credentials_failed = [&](std::uint16_t port, const std::string& message) {
    return "Gateway start failed: cannot read the Sunshine credentials " +
           (host_folder() / sunshine_credentials_file_name(port)).string() + "; run tavrin-gateway-setup --check " +
           std::to_string(port) + "\n" + message;
  };
  const std::string bad_port = "Enter a valid gateway port.\n";

  struct Case { std::vector<std::string> args; int exit_code; std::string err; };
  const Case cases[] = {
      {{"--gateway"}, 1, credentials_failed(39241, not_read)},
      {{"--gateway", "+1030"}, 1, credentials_failed(1030, not_read)},
      {{"--gateway", "1030"}, 1, credentials_failed(1030, not_read)},
      {{"--gateway", "65514"}, 1, credentials_failed(65514, not_read)},
      {{"--gateway", "0039241"}, 1, credentials_failed(39241, not_read)},
      {{"--gateway", "39241", "ignored", "more"}, 1, credentials_failed(39241, not_read)},
      {{"--gateway", "5000"}, 1, credentials_failed(5000, no_file)},
      {{"--gateway", "1029"}, 2, bad_port},
      {{"--gateway", "65515"}, 2, bad_port},
      {{"--gateway", "70000"}, 2, bad_port},
      {{"--gateway", ""}, 2, bad_port},
      {{"--gateway", "+"}, 2, bad_port},
      {{"--gateway", "-"}, 2, bad_port},
      {{"--gateway", "-5"}, 2, bad_port},
      {{"--gateway", " 5000"}, 2, bad_port},
      {{"--gateway", "5000x"}, 2, bad_port},
  };
  for (const Case& c : cases) {
    const ProgramOutput output = run_program(TAVRIN_HOST_EXECUTABLE, c.args, environment());
    const std::string shown = c.args.size() > 1 ? "'" + c.args[1] + "'" : "(no port)";
    EXPECT_EQ(output.exit_code, c.exit_code) << shown;
    EXPECT_EQ(output.err, c.err) << shown;
    EXPECT_EQ(output.out, "") << shown;
  }
  // Nothing was asked of the account service: every run ended before binding.
  EXPECT_TRUE(accounts_.http().requests().empty());
}

// A data folder without the host key: the line names the file that was looked for.
// A port of the test's own: the gateway takes its lock first, which another test's gateway
// may hold for a moment.
TEST_F(GatewayProcess, AMissingHostKeyIsNamedByItsPath) {
  const std::string port = std::to_string(::tavrin::testing::free_port_base());
  auto env = environment();
  env["LOCALAPPDATA"] = (root() / "elsewhere").string();
  const ProgramOutput output = run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", port}, env);
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.err, "Gateway start failed: cannot read the host key " +
                            (root() / "elsewhere" / "TavrinControl" / "pairing-host.dpapi").string() +
                            "; run tavrin-gateway-setup --check " + port + "\n" +
                            storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)) +
                            "\n");
  EXPECT_EQ(output.out, "");
}

// A data folder that other users can change is refused before a file in it is read, with
// the sentence that the set-up's check says of it, as a start-up failure naming the folder.
TEST_F(GatewayProcess, AFolderOthersCanChangeIsRefusedAsTheSetUpRefusesIt) {
  // Files that it could read and use, for a port of this test's own.
  const std::uint16_t port = ::tavrin::testing::free_port_base();
  provision(testing::kTestHostKey, testing::kCredentialsJson, port);
  const std::uint16_t without_credentials = ::tavrin::testing::free_port_base({port});
  using std::filesystem::perms;
  for (const perms mode : {perms::all, perms::owner_all | perms::group_write | perms::group_exec,
                           perms::owner_all | perms::others_write | perms::others_exec}) {
    std::filesystem::permissions(host_folder(), mode, std::filesystem::perm_options::replace);
    const std::string shown = "mode " + std::to_string(static_cast<unsigned>(mode));
    const ProgramOutput check = run_program(TAVRIN_SETUP_EXECUTABLE, {"--check"}, environment());
    const std::string sentence = check.out.substr(0, check.out.find('\n'));
    EXPECT_EQ(sentence, host_folder().string() + " is writable by other users; run: chmod go-w '" +
                            host_folder().string() + "'")
        << shown;
    // Before any file is read: for a port without its credentials file, too.
    for (std::uint16_t gateway_port : {port, without_credentials}) {
      const ProgramOutput output =
          run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(gateway_port)}, environment());
      EXPECT_EQ(output.exit_code, 1) << shown;
      EXPECT_EQ(output.err, "Gateway start failed: cannot trust the data folder " + host_folder().string() + "\n" +
                                sentence + "\n")
          << shown << ", port " << gateway_port;
      EXPECT_EQ(output.out, "") << shown;
      if (HasFailure()) return;  // a gateway that started runs to its time limit: once is enough
    }
  }
  EXPECT_TRUE(accounts_.http().requests().empty());
}

// The protection key moved away (or under a data folder that the gateway's environment does
// not name): the line names the key that was looked for, and the gateway makes none.
TEST_F(GatewayProcess, AMissingProtectionKeyIsNamedByItsPath) {
  const std::uint16_t own_port = ::tavrin::testing::free_port_base();  // as for the missing host key
  const std::string port = std::to_string(own_port);
  provision(testing::kTestHostKey, testing::kCredentialsJson, own_port);
  const auto key = data_home() / "tavrin-protect" / "user.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  std::filesystem::rename(key, root() / "moved.key");
  const ProgramOutput output = run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", port}, environment());
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.err, "Gateway start failed: cannot read the host key " +
                            (host_folder() / kHostKeyFileName).string() + ": the protection key " + key.string() +
                            " is missing; run tavrin-gateway-setup --check " + port + "\n" +
                            std::string(platform::kDpapiFailureMessage) + "\n");
  EXPECT_EQ(output.out, "");
  EXPECT_FALSE(std::filesystem::exists(key)) << "the gateway made a protection key";

  // A key that is there but is another one: the line stays as it was.
  std::filesystem::remove_all(data_home() / "tavrin-protect");
  ::tavrin::testing::write_protected_file(root() / "scratch", "made with a new key");
  const ProgramOutput other_key = run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", port}, environment());
  EXPECT_EQ(other_key.err, "Gateway start failed: cannot read the host key " +
                               (host_folder() / kHostKeyFileName).string() +
                               "; run tavrin-gateway-setup --check " + port + "\n" +
                               std::string(platform::kDpapiFailureMessage) + "\n");
}

// A second gateway for a running gateway's port is told of the first before it looks at its
// own data folder: one that holds no files (a service environment that names another
// folder) or one that it would not trust once sent the owner to set up a second copy of the
// files, before the first gateway was ever mentioned.
TEST_F(GatewayProcess, ASecondGatewayIsToldOfTheFirstWhateverItsFolderHolds) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the first gateway would call the real account service";
#endif
  const std::uint16_t port = ::tavrin::testing::free_port_base();
  provision(testing::kTestHostKey, testing::kCredentialsJson, port);
  BackgroundProgram first(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, environment());
  // Started: it holds the lock from before it read its files.
  ASSERT_TRUE(::tavrin::testing::eventually(
      [&] { return first.standard_error().starts_with("Gateway started: port " + std::to_string(port)); }, kPatience))
      << first.standard_error();

  const std::filesystem::path empty = root() / "empty" / "TavrinControl";
  const std::filesystem::path untrusted = root() / "untrusted" / "TavrinControl";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(untrusted);
  std::filesystem::permissions(untrusted, std::filesystem::perms::all, std::filesystem::perm_options::replace);
  for (const std::filesystem::path& folder : {empty, untrusted}) {
    auto env = environment();
    env["LOCALAPPDATA"] = folder.parent_path().string();
    const ProgramOutput second = run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, env);
    EXPECT_EQ(second.exit_code, 1) << folder;
    EXPECT_EQ(second.err, "Another gateway for port " + std::to_string(port) + " is running already (process " +
                              std::to_string(first.pid()) + ").\n")
        << folder;
    EXPECT_EQ(second.out, "") << folder;
  }
  // The first runs on.
  EXPECT_FALSE(first.wait_for_exit(std::chrono::milliseconds(0)).has_value()) << first.standard_error();
}

// A program that does not end is killed at its time limit, and the test fails saying which
// (a gateway that should have refused to start would otherwise hang its test). The program
// here would end by itself well within the test's own limit, had it not been killed.
TEST(RunProgram, KillsAProgramThatOutlivesItsTimeLimitAndSaysWhich) {
  const auto started = std::chrono::steady_clock::now();
  ProgramOutput output;
  EXPECT_NONFATAL_FAILURE(output = run_program("/bin/sh", {"-c", "echo started >&2; exec sleep 90"}, {},
                                               std::nullopt, std::chrono::milliseconds(500)),
                          "/bin/sh '-c' 'echo started >&2; exec sleep 90' still ran after 500 ms and was killed; "
                          "its standard error so far:\nstarted\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(output.exit_code, -1);
  // One that ends in time is not touched.
  output = run_program("/bin/sh", {"-c", "exit 3"}, {}, std::nullopt, std::chrono::milliseconds(30'000));
  EXPECT_EQ(output.exit_code, 3);
}

TEST_F(GatewayProcess, RegistersServesPairingAndAdmitsAPlayer) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "without the test seams the executable would call the real account service";
#endif
  auto gateway_port = testing::GatewayPort::pick();
  const std::uint16_t port = gateway_port.port;
  ::tavrin::testing::StreamingHost streaming_host(port);
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port);

  BackgroundProgram gateway(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, environment());
  ASSERT_TRUE(host_.wait_for_registrations(1, kPatience)) << gateway.standard_error();
  // It says that it started, with the UDP port that players reach it on (the one it
  // registers), and that it registered, on standard error (the journal's).
  const auto registered = host_.registered_endpoint();
  ASSERT_TRUE(registered);
  ASSERT_FALSE(registered->addrs.empty());
  const auto* registered_ip = std::get_if<quic::IpAddr>(&*registered->addrs.begin());
  ASSERT_TRUE(registered_ip);
  const std::string said = "Gateway started: port " + std::to_string(port) + ", data folder " +
                           host_folder().string() + ", endpoint " + quic::endpoint_id_text(registered->id) +
                           ", UDP port " + std::to_string(registered_ip->endpoint.port()) +
                           "\nRegistered with the account service.\n";
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return gateway.standard_error() == said; }, kPatience))
      << gateway.standard_error();
  EXPECT_EQ(gateway.standard_output(), "");

  // A second gateway for the same port refuses to start, naming the first, in one line: from
  // the same folder, and from another data folder with a protection key of its own (a shell
  // whose XDG_DATA_HOME and LOCALAPPDATA are not the service's), whose files it could read.
  auto elsewhere = environment();
  elsewhere["XDG_DATA_HOME"] = (root() / "other-data").string();
  elsewhere["LOCALAPPDATA"] = (root() / "other-local").string();
  const ProgramOutput set_up =
      run_program(TAVRIN_SETUP_EXECUTABLE, {std::to_string(port)}, elsewhere,
                  std::string(testing::kTestHostKey) + "\n" + testing::kSunshineUser + "\n" + testing::kSunshinePassword + "\n");
  ASSERT_EQ(set_up.exit_code, 0) << set_up.err;
  for (const auto& env : {environment(), elsewhere}) {
    const ProgramOutput second = run_program(TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(port)}, env);
    EXPECT_EQ(second.exit_code, 1) << env.at("LOCALAPPDATA");
    EXPECT_EQ(second.err, "Another gateway for port " + std::to_string(port) + " is running already (process " +
                              std::to_string(gateway.pid()) + ").\n")
        << env.at("LOCALAPPDATA");
    EXPECT_EQ(second.out, "");
    if (HasFailure()) break;  // a second gateway that started runs to its time limit: once is enough
  }
  // From a read-only data folder too (as a sandbox may make it): the lock needs no file.
  // Mounted read-only for the second one alone, in a mount namespace of its own; its network
  // namespace, where the lock lives, stays this one's. Left out after a failure above, where
  // a second gateway that starts would only run to its time limit again.
  const bool mount_namespace = run_program("/usr/bin/unshare", {"-rm", "true"}).exit_code == 0;
  if (!mount_namespace) std::cerr << "no mount namespace can be made here: the read-only folder's case is left out\n";
  if (mount_namespace && !HasFailure()) {
    const ProgramOutput read_only = run_program(
        "/usr/bin/unshare",
        {"-rm", "/bin/sh", "-c", R"(mount --bind -o ro "$0" "$0" && exec "$1" --gateway "$2")", host_folder().string(),
         TAVRIN_HOST_EXECUTABLE, std::to_string(port)},
        environment());
    EXPECT_EQ(read_only.exit_code, 1);
    EXPECT_EQ(read_only.err, "Another gateway for port " + std::to_string(port) + " is running already (process " +
                                 std::to_string(gateway.pid()) + ").\n");
  }
  EXPECT_EQ(host_.registered_endpoint()->id, registered->id) << "a second one registered";
  // The lock is no file: the data folder holds what the set-up wrote, and nothing more.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(host_folder())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"pairing-host.dpapi", "setup.lock", sunshine_credentials_file_name(port)}));
  // The gateway runs without the desktop shell's toolkit: none of its libraries is mapped.
  std::ifstream maps("/proc/" + std::to_string(gateway.pid()) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libgtk-", "libgdk-", "libwebkit2gtk", "libjavascriptcoregtk", "tavrin-desktop"}) {
      EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
  }
  const auto endpoint = host_.registered_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(host_.registrations()[0].port, port);
  // Every address it registers is on the loopback interface (the test build's bind).
  for (const auto& addr : endpoint->addrs) {
    const auto* ip = std::get_if<quic::IpAddr>(&addr);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(ip->endpoint.address().is_loopback());
  }

  // A pairing job goes to the web API and comes back paired.
  host_.add_job("job-1", "2468");
  ASSERT_TRUE(host_.wait_for_results(1, kPatience)) << gateway.standard_error();
  EXPECT_EQ(host_.results()[0].status, "paired");
  ASSERT_EQ(gateway_port.sunshine->pin_submissions().size(), 1u);
  EXPECT_EQ(gateway_port.sunshine->pin_submissions()[0].body, R"({"name":"Tavrin","pin":"2468"})");

  // A player signs in and is admitted through the tunnel; its loopback ports are its
  // seat's (another base: both ends share this machine).
  accounts_.add_account("player", "access key");
  ::tavrin::testing::ConnectTickets tickets(accounts_, testing::kTestHostKey, port, *endpoint);
  const std::uint16_t seat_port = ::tavrin::testing::free_port_base({port});
  runtime::ApplicationHandle app(
      {"app.tavrin.player", runtime::Timing{}, root() / "player", accounts_.settings()},
      std::make_shared<runtime::Runtime>());
  auto login = runtime::spawn_task([app]() { return account::account_login(app, "player", "access key"); });
  auto signed_in = login.join_blocking();
  ASSERT_TRUE(signed_in && *signed_in) << "sign-in failed";
  records::Seat seat;
  seat.port = seat_port;
  auto opened = runtime::spawn_task([app, seat]() { return tunnel::connect_tunnel(app, app.state(), seat); });
  auto address = opened.join_blocking();
  ASSERT_TRUE(address) << address.error();
  ASSERT_TRUE(*address) << address->error() << "\n" << gateway.standard_error();
  EXPECT_EQ((*address)->port(), seat_port);

  // Bytes cross to the streaming host's TCP port and come back.
  asio::io_context io;
  asio::ip::tcp::socket tcp(io);
  tcp.connect({asio::ip::address_v4::loopback(), seat_port});
  asio::write(tcp, asio::buffer(std::string("hello gateway")));
  std::string echoed(13, '\0');
  asio::read(tcp, asio::buffer(echoed));
  EXPECT_EQ(echoed, "hello gateway");
  EXPECT_EQ(streaming_host.tcp_received(0), "hello gateway");

  // A datagram crosses to the streaming host's first UDP port and its echo comes back.
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(seat_port + 9));
  // Sent again until an echo is back: a datagram may go while the relay is still starting.
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received.empty() && std::chrono::steady_clock::now() < deadline) {
    udp.send_to(asio::buffer(std::string("ping")), relay);
    std::this_thread::sleep_for(20ms);
    while (udp.available() > 0) {
      char buffer[64];
      asio::ip::udp::endpoint from;
      received.assign(buffer, udp.receive_from(asio::buffer(buffer), from));
    }
  }
  EXPECT_EQ(received, "ping");
  EXPECT_FALSE(streaming_host.udp_received(0).empty());
}

}  // namespace
}  // namespace tavrin::gateway
