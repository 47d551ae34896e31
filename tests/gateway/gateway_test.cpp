#include "gateway/gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/account_service.h"
#include "fixtures/eventually.h"
#include "fixtures/host_gateway_service.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/hostile_peers.h"
#include "gateway/gateway_lock.h"
#include "gateway/host_files.h"
#include "platform/unique_fd.h"
#include "gateway_test_support.h"
#include "records/endpoint_addr_json.h"
#include "records/readers.h"
#include "runtime/shared_runtime.h"
#include "runtime/timers.h"
#include "running_gateway.h"
#include "storage/file_io.h"
#include "tunnel/stream_protocol.h"

namespace tavrin::gateway {
namespace {

using namespace std::chrono_literals;
using ::tavrin::testing::AccountService;
using ::tavrin::testing::HostGatewayService;
using testing::RunningGateway;
using ::tavrin::testing::kPatience;

// A handler that answers the attempt, notes the service clock it was given and keeps its
// permit until the test lets it go. Whatever a test leaves held is let go when the test
// ends, and waited for: a handler never outlives what it counts on.
struct HeldHandlers {
  std::atomic<int> started{0};
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};
  std::atomic<int> releases{0};
  std::mutex mutex;
  std::vector<std::optional<tunnel::ServiceClock>> clocks;

  ~HeldHandlers() {
    releases += 1 << 20;
    EXPECT_TRUE(::tavrin::testing::eventually([&] { return ended.load() == started.load(); }, kPatience))
        << started.load() - ended.load() << " handlers still held";
  }

  // The handler starts once the gateway's side of the handshake is through, which may be
  // a moment after the player's side.
  bool wait_for_accepted(int count) {
    return ::tavrin::testing::eventually([&] { return accepted.load() >= count; }, kPatience);
  }

  ConnectionHandler handler() {
    // The coroutine keeps `self` in its own frame: the function object that starts it may
    // be gone (with the gateway's options) while the handler still runs.
    return [this](quic::Incoming incoming, runtime::SemaphorePermit permit, SharedHostKey, runtime::Semaphore,
                  std::shared_ptr<tunnel::UsedTicketQueue>, std::shared_ptr<const tunnel::TimeBase> time_base,
                  std::uint16_t, runtime::Timing) {
      ++started;
      return hold(this, std::move(incoming), std::move(permit), std::move(time_base));
    };
  }

  static asio::awaitable<void> hold(HeldHandlers* self, quic::Incoming incoming, runtime::SemaphorePermit permit,
                                    std::shared_ptr<const tunnel::TimeBase> time_base) {
    auto connection = co_await incoming.accept();
    {
      std::lock_guard lock(self->mutex);
      self->clocks.push_back(time_base->get());
    }
    ++self->accepted;
    for (;;) {
      int available = self->releases.load();
      if (available > 0 && self->releases.compare_exchange_weak(available, available - 1)) break;
      co_await runtime::sleep_for(5ms);
    }
    permit.release();
    ++self->ended;
  }
};

// Where a player on this machine reaches the gateway's endpoint, and how it dials it.
asio::ip::udp::endpoint udp_address(const quic::Endpoint& gateway) {
  return {asio::ip::address_v4::loopback(), gateway.local_endpoint().port()};
}
quic::EndpointAddr dial_address(const quic::Endpoint& gateway) {
  quic::EndpointAddr addr{gateway.id(), {}};
  addr.addrs.insert(quic::IpAddr{udp_address(gateway)});
  return addr;
}

// Player endpoints on 127.0.0.1 that dial the gateway and keep their connections.
class Players {
 public:
  ~Players() {
    for (auto& endpoint : endpoints_) close(endpoint);
  }

  // Whether a connection to `gateway` from `source` completes within `limit`.
  bool connect(const quic::Endpoint& gateway, std::chrono::milliseconds limit,
               const char* source = "127.0.0.1") {
    quic::EndpointConfig config;
    config.bind_address = asio::ip::make_address(source);
    auto endpoint = quic::Endpoint::bind(runtime::shared_executor(), config);
    if (!endpoint) return false;
    const quic::EndpointAddr addr = dial_address(gateway);
    auto dialling = runtime::spawn_task([endpoint = *endpoint, addr, limit]() -> asio::awaitable<Result<quic::Connection>> {
      auto dial = endpoint.connect(addr, std::string(tunnel::kStreamAlpn));
      auto dialled = co_await runtime::with_deadline(limit, std::move(dial));
      if (!dialled) co_return fail(dialled.error());
      co_return std::move(*dialled);
    });
    auto connection = dialling.join_blocking();
    if (!connection || !*connection) {
      // Closed, so that nothing of the dial (an Initial sent again) reaches the gateway later
      // and takes a permit meant for the next player.
      close(*endpoint);
      return false;
    }
    endpoints_.push_back(*endpoint);
    connections_.push_back(std::move(**connection));
    return true;
  }

 private:
  static void close(const quic::Endpoint& endpoint) {
    auto closing = runtime::spawn_task([endpoint]() -> asio::awaitable<void> { co_await endpoint.close(); });
    (void)closing.join_blocking();
  }

  std::vector<quic::Endpoint> endpoints_;
  std::vector<quic::Connection> connections_;
};

// The gateway's status lines, as its sink is handed them from its thread.
class StatusLines {
 public:
  StatusLineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until the lines are `expected` (a line too many or a wrong one fails at once).
  ::testing::AssertionResult become(const std::vector<std::string>& expected) const {
    std::vector<std::string> seen;
    const bool reached = ::tavrin::testing::eventually(
        [&] {
          seen = lines();
          return seen.size() >= expected.size();
        },
        kPatience);
    if (reached && seen == expected) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "lines seen:";
    for (const auto& line : seen) failure << "\n  " << line;
    failure << "\nexpected:";
    for (const auto& line : expected) failure << "\n  " << line;
    return failure;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string marker_text(const std::filesystem::path& marker) {
  auto text = storage::read_whole_file(marker);
  return text ? *text : "(unreadable)";
}

class GatewayTest : public testing::PrivateHome {
 protected:
  GatewayOptions options(ConnectionHandler handler) {
    GatewayOptions options;
    options.timing.registration_interval = 100ms;
    options.timing.job_poll_interval = 100ms;
    options.service = {accounts_.settings().origin, accounts_.settings().authority_file, kPatience};
    options.host_folder = host_folder();
    options.bind_address = asio::ip::address_v4::loopback();
    options.handler = std::move(handler);
    return options;
  }

  std::size_t registration_requests() const { return accounts_.http().requests("POST", "/v1/host/gateway").size(); }

  AccountService accounts_;
  HostGatewayService host_{accounts_, testing::kTestHostKey};
  testing::GatewayPort port_ = testing::GatewayPort::pick();
  HeldHandlers handlers_;
};

TEST_F(GatewayTest, StartUpFailureEndsBeforeAnythingRuns) {
  // The credentials are there, the host key is not.
  std::filesystem::create_directories(host_folder());
  ::tavrin::testing::write_protected_file(host_folder() / sunshine_credentials_file_name(port_.port),
                                          testing::kCredentialsJson);
  StatusLines lines;
  auto opts = options(handlers_.handler());
  opts.status_lines = lines.sink();
  RunningGateway gateway(port_.port, std::move(opts));
  auto result = gateway.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(gateway.wait_online(0ms));
  EXPECT_FALSE(gateway.job_loop_started());
  EXPECT_TRUE(accounts_.http().requests().empty());
  // The step that failed, with the file's path, goes before the message (which the caller prints).
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Gateway start failed: cannot read the host key " +
                                                    (host_folder() / "pairing-host.dpapi").string() +
                                                    "; run tavrin-gateway-setup --check " + std::to_string(port_.port)});
}

TEST_F(GatewayTest, StartUpFailureNamesTheStep) {
  std::filesystem::create_directories(host_folder());
  ::tavrin::testing::write_protected_file(host_folder() / "pairing-host.dpapi", testing::kTestHostKey);
  const auto credentials = host_folder() / sunshine_credentials_file_name(port_.port);
  const std::string check_hint = "; run tavrin-gateway-setup --check " + std::to_string(port_.port);
  const std::string credentials_line =
      "Gateway start failed: cannot read the Sunshine credentials " + credentials.string() + check_hint;
  struct Case {
    const char* name;
    std::optional<std::string> credentials;  // none: no file
    bool folder;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"no data folder", std::nullopt, false, std::string(kLocalStorageUnavailableMessage),
       "Gateway start failed: cannot find the data folder (none of LOCALAPPDATA, XDG_DATA_HOME and HOME holds "
       "an absolute path, and the user has no home folder)" + check_hint},
      {"no credentials", std::nullopt, true,
       storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)), credentials_line},
      {"credentials without a password", R"({"username":"sunshine"})", true,
       records::json_read_sunshine_credentials(R"({"username":"sunshine"})").error(), credentials_line},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(credentials);
    if (c.credentials) ::tavrin::testing::write_protected_file(credentials, *c.credentials);
    StatusLines lines;
    auto opts = options(handlers_.handler());
    opts.status_lines = lines.sink();
    if (!c.folder) opts.host_folder.reset();
    RunningGateway gateway(port_.port, std::move(opts));
    auto result = gateway.wait_result();
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    EXPECT_EQ(result->error(), c.message) << c.name;
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line}) << c.name;
  }
}

// One line at start, then one per change of the registration's state, never one per tick.
TEST_F(GatewayTest, SaysWhatItDoes) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  StatusLines lines;
  auto opts = options(handlers_.handler());
  opts.status_lines = lines.sink();
  RunningGateway gateway(port_.port, std::move(opts));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  const std::string port = std::to_string(port_.port);
  std::vector<std::string> expected{
      "Gateway started: port " + port + ", data folder " + host_folder().string() + ", endpoint " +
          quic::endpoint_id_text(endpoint->id()) + ", UDP port " + std::to_string(endpoint->local_endpoint().port()),
      "Registration failing: nothing answers on 127.0.0.1:" + port + " (is Sunshine running with this port?)"};
  // Nothing listens on the gateway port: ticks pass (the job loop ticks at the same pace)
  // and say nothing more.
  ASSERT_TRUE(lines.become(expected));
  const auto polls = accounts_.http().requests("POST", "/v1/host/next").size();
  ASSERT_TRUE(::tavrin::testing::eventually(
      [&] { return accounts_.http().requests("POST", "/v1/host/next").size() >= polls + 3; }, kPatience));
  EXPECT_EQ(lines.lines(), expected);

  std::optional<testing::PortListener> streaming_host;
  streaming_host.emplace(port_.port);
  expected.push_back("Registered with the account service.");
  ASSERT_TRUE(lines.become(expected));
  // Registrations go on without a line.
  ASSERT_TRUE(host_.wait_for_registrations(host_.registrations().size() + 3, kPatience));
  EXPECT_EQ(lines.lines(), expected);

  // The service refuses; its message is told, the host key never.
  accounts_.http().answer_once(
      "POST", "/v1/host/gateway",
      ::tavrin::testing::ScriptedAnswer::json(403, std::string(R"({"error":"Key )") + testing::kTestHostKey +
                                                       R"( is blocked."})"));
  expected.push_back("Registration failing: the account service answered 403: Key \u2026 is blocked.");
  expected.push_back("Registered with the account service again.");
  ASSERT_TRUE(lines.become(expected));

  // An answer without a valid clock, for as long as it lasts.
  host_.set_server_time_json("\"1700000000\"");
  expected.push_back("Registration failing: the account service's answer has no valid serverTime");
  ASSERT_TRUE(lines.become(expected));
  const auto registrations = host_.registrations().size();
  ASSERT_TRUE(host_.wait_for_registrations(registrations + 3, kPatience));
  host_.set_server_time_json("1700000000");
  expected.push_back("Registered with the account service again.");
  ASSERT_TRUE(lines.become(expected));

  // Sunshine stops, then comes back.
  streaming_host.reset();
  expected.push_back("Registration failing: nothing answers on 127.0.0.1:" + port +
                     " (is Sunshine running with this port?)");
  ASSERT_TRUE(lines.become(expected));
  streaming_host.emplace(port_.port);
  expected.push_back("Registered with the account service again.");
  ASSERT_TRUE(lines.become(expected));
  EXPECT_TRUE(gateway.stop());
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find(testing::kTestHostKey), std::string::npos) << line;
}

TEST_F(GatewayTest, RegistersOnlyWhileTheStreamingHostAnswers) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  host_.set_server_time_json("\"1700000000\"");  // not a number: the registration fails
  RunningGateway gateway(port_.port, options(handlers_.handler()));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  Players players;

  // Nothing listens on the gateway port: ticks pass without a registration (the job loop,
  // ticking at the same pace, shows that they pass), and a player is still handed to a
  // handler, with no service clock.
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return gateway.job_loop_started(); }, kPatience));
  EXPECT_TRUE(::tavrin::testing::eventually(
      [&] { return accounts_.http().requests("POST", "/v1/host/next").size() >= 4; }, kPatience));
  EXPECT_EQ(registration_requests(), 0u);
  ASSERT_TRUE(players.connect(*endpoint, kPatience));
  ASSERT_TRUE(handlers_.wait_for_accepted(1));

  testing::PortListener streaming_host(port_.port);
  ASSERT_TRUE(host_.wait_for_registrations(1, kPatience));
  ASSERT_TRUE(players.connect(*endpoint, kPatience));  // the answer's "serverTime" was a string
  ASSERT_TRUE(handlers_.wait_for_accepted(2));
  host_.set_server_time_json("1700000000");
  // Ticks run one after another: once the second registration after the change is asked
  // for, the first one's answer has set the service clock.
  const auto count = host_.registrations().size();
  ASSERT_TRUE(host_.wait_for_registrations(count + 2, kPatience));
  ASSERT_TRUE(players.connect(*endpoint, kPatience));
  ASSERT_TRUE(handlers_.wait_for_accepted(3));

  {
    std::lock_guard lock(handlers_.mutex);
    ASSERT_EQ(handlers_.clocks.size(), 3u);
    EXPECT_FALSE(handlers_.clocks[0]);
    EXPECT_FALSE(handlers_.clocks[1]);
    ASSERT_TRUE(handlers_.clocks[2]);
    EXPECT_EQ(handlers_.clocks[2]->server_time, 1700000000u);
  }

  const auto registration = host_.registrations().back();
  ASSERT_TRUE(registration.endpoint);
  EXPECT_EQ(registration.endpoint->id, endpoint->id());
  EXPECT_EQ(*registration.endpoint, endpoint->addr());
  EXPECT_EQ(registration.port, port_.port);
  EXPECT_TRUE(registration.body.starts_with(R"({"endpoint":{"addrs":)")) << registration.body;
  EXPECT_TRUE(registration.body.ends_with(",\"port\":" + std::to_string(port_.port) + "}")) << registration.body;
  EXPECT_EQ(accounts_.http().requests("POST", "/v1/host/gateway")[0].header("authorization"),
            std::string("Bearer ") + testing::kTestHostKey);
  // Only the default port keeps the marker.
  EXPECT_FALSE(std::filesystem::exists(host_folder() / kGatewayMarkerFileName));

  handlers_.releases += 3;
  EXPECT_TRUE(gateway.stop());
}

TEST_F(GatewayTest, FirstTickAtOnceAndMissedTicksBackToBack) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  testing::PortListener streaming_host(port_.port);
  // The first registration is held past three ticks. The interval is long beside what one
  // registration takes even on a loaded machine, so that "back to back" (well under half an
  // interval apart) and "an interval apart" cannot be mistaken for each other.
  constexpr auto interval = 2s;
  auto held = ::tavrin::testing::ScriptedAnswer::json(200, R"({"serverTime":1})");
  held.delay = 3 * interval + interval / 2;
  accounts_.http().answer_once("POST", "/v1/host/gateway", held);
  auto opts = options(handlers_.handler());
  opts.timing.registration_interval = interval;
  RunningGateway gateway(port_.port, std::move(opts));
  ASSERT_TRUE(gateway.wait_online());
  const auto online = std::chrono::steady_clock::now();
  // The first tick comes at once, not an interval later.
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return registration_requests() >= 1; }, kPatience));
  EXPECT_LT(std::chrono::steady_clock::now() - online, interval / 2);
  // The held one (not recorded by the stand-in's handler), then the ticks that fell due
  // meanwhile, one right after another.
  ASSERT_TRUE(host_.wait_for_registrations(3, kPatience));
  const auto registrations = host_.registrations();
  EXPECT_LT(registrations[1].at - registrations[0].at, interval / 2);
  EXPECT_LT(registrations[2].at - registrations[1].at, interval / 2);
  EXPECT_TRUE(gateway.stop());
}

// One gateway per port, whatever its data folder: a second one, in this process too, is
// refused before it binds anything, with one message that names the first one's process
// and no step line before it. Callers that connect to the lock over and over, and hold on,
// do not keep it from being named. Once the first has ended, the port is free again.
TEST_F(GatewayTest, ASecondGatewayForThePortIsRefusedWhateverItsFolder) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  const auto other_folder = root() / "other" / "TavrinControl";
  ::tavrin::testing::provision_host_files(other_folder, testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  std::optional<RunningGateway> first;
  first.emplace(port_.port, options(handlers_.handler()));
  ASSERT_TRUE(first->wait_online());

  sockaddr_un lock{};
  lock.sun_family = AF_UNIX;
  const std::string name = gateway_lock_name(port_.port);
  std::memcpy(lock.sun_path + 1, name.data(), name.size());
  const auto lock_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  std::vector<platform::UniqueFd> callers;
  const auto flood_until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < flood_until) {
    platform::UniqueFd caller(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(caller);
    if (::connect(caller.get(), reinterpret_cast<const sockaddr*>(&lock), lock_length) == 0) {
      callers.push_back(std::move(caller));
    }
  }
  EXPECT_FALSE(callers.empty()) << "nothing listens on " << name;

  const std::string refusal = "Another gateway for port " + std::to_string(port_.port) +
                              " is running already (process " + std::to_string(::getpid()) + ").";
  for (const auto& folder : {host_folder(), other_folder}) {
    StatusLines lines;
    auto opts = options(handlers_.handler());
    opts.host_folder = folder;
    opts.status_lines = lines.sink();
    RunningGateway second(port_.port, std::move(opts));
    auto result = second.wait_result(kPatience);
    ASSERT_TRUE(result) << folder;
    ASSERT_FALSE(*result) << folder;
    EXPECT_EQ(result->error(), refusal) << folder;
    EXPECT_EQ(lines.lines(), std::vector<std::string>{}) << folder;
    EXPECT_FALSE(second.job_loop_started()) << folder;
  }

  EXPECT_TRUE(first->stop());
  first.reset();
  auto opts = options(handlers_.handler());
  opts.host_folder = other_folder;
  RunningGateway after(port_.port, std::move(opts));
  EXPECT_TRUE(after.wait_online(kPatience));
  EXPECT_TRUE(after.stop());
}

// Without a lock there is no gateway: a lock that the system will not make (no socket to be
// had, say) stops the start with a line that says so, before anything is bound.
TEST_F(GatewayTest, NoLockNoGateway) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  StatusLines lines;
  auto opts = options(handlers_.handler());
  opts.status_lines = lines.sink();
  opts.take_lock = [](std::uint16_t port, const asio::any_io_executor&) -> Expected<GatewayLock, GatewayLockRefusal> {
    return Unexpected(GatewayLockRefusal{GatewayLockRefusal::Kind::unavailable, port, 0, "Too many open files"});
  };
  RunningGateway gateway(port_.port, std::move(opts));
  auto result = gateway.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "Too many open files");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"Gateway start failed: cannot take the lock that keeps a second "
                                                    "gateway off port " + std::to_string(port_.port)});
  EXPECT_FALSE(gateway.wait_online(0ms));
  EXPECT_FALSE(gateway.job_loop_started());
  EXPECT_TRUE(accounts_.http().requests().empty());
}

// A stand-in streaming host on the default port, which only the marker's tests need. Tests
// run side by side, so the port may be another test's for a moment: waited for, not skipped.
bool listen_on_the_default_port(std::optional<testing::PortListener>& listener) {
  return ::tavrin::testing::eventually([&] {
    try {
      listener.emplace(kDefaultPort);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, std::chrono::seconds(20));
}

// The marker's tests need the default port, whose lock the tests that start the real
// executable without a port take too, for a moment each: these take the lock of a port of
// their own instead, so that neither turns the other away.
std::function<Expected<GatewayLock, GatewayLockRefusal>(std::uint16_t, const asio::any_io_executor&)>
lock_of_a_port_of_its_own() {
  return [own = ::tavrin::testing::free_port_base()](std::uint16_t, const asio::any_io_executor& executor) {
    return GatewayLock::take(own, executor);
  };
}

TEST_F(GatewayTest, DefaultPortRewritesTheMarkerAfterEachRegistration) {
  std::optional<testing::PortListener> streaming_host;
  if (!listen_on_the_default_port(streaming_host)) GTEST_SKIP() << "port " << kDefaultPort << " is in use here";
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, kDefaultPort);
  auto opts = options(handlers_.handler());
  opts.take_lock = lock_of_a_port_of_its_own();
  RunningGateway gateway(kDefaultPort, std::move(opts));
  ASSERT_TRUE(gateway.wait_online());
  ASSERT_TRUE(host_.wait_for_registrations(1, kPatience));
  // The marker is written in place after the registration's answer: it may be missing or
  // empty for a moment.
  const auto marker = host_folder() / kGatewayMarkerFileName;
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return marker_text(marker) == "online"; }, kPatience));
  const auto first = std::filesystem::last_write_time(marker);
  std::this_thread::sleep_for(50ms);  // so that a later write has a later time
  const auto count = host_.registrations().size();
  ASSERT_TRUE(host_.wait_for_registrations(count + 2, kPatience));
  EXPECT_TRUE(::tavrin::testing::eventually(
      [&] { return std::filesystem::last_write_time(marker) > first; }, kPatience));
  EXPECT_TRUE(gateway.stop());
  // The marker stays when the gateway ends.
  EXPECT_EQ(marker_text(marker), "online");
}

// A marker that cannot be written would leave the host page saying Offline while the gateway
// registers: the owner is told once when it starts failing and once when it works again.
TEST_F(GatewayTest, AMarkerThatCannotBeWrittenIsTold) {
  std::optional<testing::PortListener> streaming_host;
  if (!listen_on_the_default_port(streaming_host)) GTEST_SKIP() << "port " << kDefaultPort << " is in use here";
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, kDefaultPort);
  const auto marker = host_folder() / kGatewayMarkerFileName;
  std::filesystem::create_directory(marker);  // what stands at the name cannot be opened for writing
  StatusLines lines;
  auto opts = options(handlers_.handler());
  opts.status_lines = lines.sink();
  opts.take_lock = lock_of_a_port_of_its_own();
  RunningGateway gateway(kDefaultPort, std::move(opts));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  std::vector<std::string> expected{
      "Gateway started: port 39241, data folder " + host_folder().string() + ", endpoint " +
          quic::endpoint_id_text(endpoint->id()) + ", UDP port " + std::to_string(endpoint->local_endpoint().port()),
      "Registered with the account service.",
      "Cannot write the online marker " + marker.string() + ": " +
          storage::file_error_text(std::make_error_code(std::errc::is_a_directory)) +
          "; the host page shows this gateway as Offline until it can."};
  ASSERT_TRUE(lines.become(expected));
  // Further registrations fail to write it too, without a word more.
  ASSERT_TRUE(host_.wait_for_registrations(host_.registrations().size() + 3, kPatience));
  EXPECT_EQ(lines.lines(), expected);

  std::filesystem::remove(marker);
  expected.push_back("The online marker is written again.");
  ASSERT_TRUE(lines.become(expected));
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return marker_text(marker) == "online"; }, kPatience));
  EXPECT_TRUE(gateway.stop());
}

TEST_F(GatewayTest, ThirteenthAttemptIsDeclinedAtOnce) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  RunningGateway gateway(port_.port, options(handlers_.handler()));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  Players players;
  // From four networks: one network holds at most three of the permits.
  const char* const networks[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(players.connect(*endpoint, kPatience, networks[i % 4])) << "player " << i;
  }
  EXPECT_FALSE(players.connect(*endpoint, 1s, "127.0.0.6"));
  EXPECT_TRUE(handlers_.wait_for_accepted(12));
  EXPECT_EQ(handlers_.accepted.load(), 12);

  // Once one handler has ended, the next attempt is served.
  handlers_.releases += 1;
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return handlers_.ended.load() >= 1; }, kPatience));
  EXPECT_TRUE(players.connect(*endpoint, kPatience));
  EXPECT_TRUE(handlers_.wait_for_accepted(13));
  handlers_.releases += 12;
  EXPECT_TRUE(gateway.stop());
}

// One network (here an IPv4 address) holds at most three of the handler permits; attempts
// from elsewhere still get one. Every attempt after a network's first gets a Retry first,
// which the dialling players follow.
TEST_F(GatewayTest, OneNetworkHoldsAtMostThreePermits) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  RunningGateway gateway(port_.port, options(handlers_.handler()));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  Players players;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(players.connect(*endpoint, kPatience, "127.0.0.2")) << "player " << i;
  ASSERT_TRUE(handlers_.wait_for_accepted(3));
  // Another port of the same address is the same network.
  EXPECT_FALSE(players.connect(*endpoint, 1s, "127.0.0.2"));
  EXPECT_TRUE(players.connect(*endpoint, kPatience, "127.0.0.3"));
  EXPECT_TRUE(handlers_.wait_for_accepted(4));
  EXPECT_EQ(handlers_.accepted.load(), 4);
  // Once its handlers have ended, the network gets permits again.
  handlers_.releases += 4;
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return handlers_.ended.load() >= 4; }, kPatience));
  // (Its holds go a moment after the handlers' permits: the task lets go of them as it ends.)
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return players.connect(*endpoint, 2s, "127.0.0.2"); }, kPatience));
  EXPECT_TRUE(handlers_.wait_for_accepted(5));
  handlers_.releases += 1;
  EXPECT_TRUE(gateway.stop());
}

// Twelve captured client Initials arrive at once, all forged with one address that never
// answers: the first takes a handler, every further one gets a Retry (its network has an
// attempt waiting), which nobody follows. A player at that address follows its Retry and is
// served beside the forged attempt.
TEST_F(GatewayTest, InitialsForgedWithOneAddressTakeOnePermit) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  RunningGateway gateway(port_.port, options(handlers_.handler()));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  const auto target = udp_address(*endpoint);
  const auto initials = ::tavrin::testing::capture_initials(dial_address(*endpoint), 12);
  ASSERT_EQ(initials.size(), 12u);
  {
    asio::io_context io;
    asio::ip::udp::socket forger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.7"), 0));
    for (const auto& initial : initials) forger.send_to(asio::buffer(initial), target);
    EXPECT_TRUE(::tavrin::testing::eventually([&] { return handlers_.started.load() >= 1; }, kPatience));
    Players players;
    EXPECT_TRUE(players.connect(*endpoint, kPatience, "127.0.0.7"));
    EXPECT_TRUE(handlers_.wait_for_accepted(1));
    EXPECT_EQ(handlers_.started.load(), 2);
    handlers_.releases += 2;
    EXPECT_TRUE(gateway.stop());
  }
}

// Twelve captured client Initials arrive at once, each from an address of its own that
// never answers (as forged ones would): the attempts that wait to be taken count as held,
// so only half of them get a handler and the rest get a Retry, which nobody follows. A
// player that does follow it is served.
TEST_F(GatewayTest, ABurstOfReplayedInitialsParksAtMostHalfThePermits) {
  ::tavrin::testing::provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, port_.port);
  RunningGateway gateway(port_.port, options(handlers_.handler()));
  auto endpoint = gateway.wait_online();
  ASSERT_TRUE(endpoint);
  const auto target = udp_address(*endpoint);
  const auto initials = ::tavrin::testing::capture_initials(dial_address(*endpoint), 12);
  ASSERT_EQ(initials.size(), 12u);
  {
    asio::io_context io;
    std::vector<asio::ip::udp::socket> sources;
    for (int i = 0; i < 12; ++i) {
      const auto source = asio::ip::make_address("127.0.0." + std::to_string(10 + i));
      sources.emplace_back(io, asio::ip::udp::endpoint(source, 0));
    }
    for (int i = 0; i < 12; ++i) sources[i].send_to(asio::buffer(initials[i]), target);
    EXPECT_TRUE(::tavrin::testing::eventually([&] { return handlers_.started.load() >= 6; }, kPatience));
    // A player comes after the burst; by the time its handshake is through, every packet
    // of the burst has been answered one way or the other.
    Players players;
    EXPECT_TRUE(players.connect(*endpoint, kPatience));
    EXPECT_TRUE(handlers_.wait_for_accepted(1));
    EXPECT_EQ(handlers_.started.load(), 7);
    handlers_.releases += 7;
    EXPECT_TRUE(gateway.stop());
  }
}

}  // namespace
}  // namespace tavrin::gateway
