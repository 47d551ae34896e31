// Pairing the engine through the account service's pairing jobs, with a stand-in engine.
#include "engine/device_pairing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "engine/engine_install.h"
#include "engine/engine_stand_in.h"
#include "engine/pinned_engine.h"
#include "platform/os_error.h"
#include "fixtures/run_async.h"
#include "fixtures/x11_window.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::ScriptedAnswer;

constexpr const char* kAddress = "127.0.0.1:47989";

using testing::read_file;

class DevicePairing : public testing::EngineStandInTest {
 protected:
  // The listing holds a CR, padding spaces and a final line break, yet the tests expect
  // AppList{"Desktop", "Chess"}. So the listing is trimmed line by line and the trailing line
  // break adds no entry.
  DevicePairing() : EngineStandInTest("Desktop\r\n  Chess \n") {}

  // Runs the coroutine to completion on the test thread, giving either the app list or the
  // user-facing error text.
  Result<AppList> ensure() { return tavrin::testing::run_async(ensure_engine_and_pairing(kAddress, handle())); }
  std::vector<std::string> calls() {
    auto lines = parse_app_list(read_file(engine_dir() / "calls.log"));
    // Drops a trailing empty element that a final line break may leave, so counts match the calls
    // made.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Counts only the status polls of the first job. The fixture's jobs are numbered from "job-1".
  std::size_t status_requests() const { return service_.http().requests("GET", "/v1/pair/job-1").size(); }

};

// With the paired marker present, ensure only lists. No PIN is requested, and each ensure costs
// exactly one list call.
TEST_F(DevicePairing, APairedEngineListsWithoutPairing) {
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  std::ofstream(engine_dir() / "paired");
  // No apps file yet, so the listing is empty and still counts as success.
  auto empty = ensure();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // A blank middle line is kept as an empty name, unlike the trailing break of the fixture's
  // listing.
  std::ofstream(engine_dir() / "apps") << "Desktop\n\nChess";
  auto apps = ensure();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, (AppList{"Desktop", "", "Chess"}));
  EXPECT_TRUE(jobs_.pins().empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string("list ") + kAddress, std::string("list ") + kAddress}));
}

// Starting signed in but with no engine, ensure installs the engine, finds it unpaired through a
// failing list, pairs with the PIN of a new job, then lists again.
TEST_F(DevicePairing, AnUnpairedEnginePairsWithTheJobsPin) {
  sign_in();
  auto apps = ensure();  // installs first
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps, (AppList{"Desktop", "Chess"}));
  // Exactly one job was created, and its PIN is what the engine must have been given.
  ASSERT_EQ(jobs_.pins().size(), 1u);
  const std::string pin = jobs_.pins()[0];
  // pair.args records each argument on its own line: the subcommand, the flag, the PIN and then
  // the address.
  EXPECT_EQ(read_file(engine_dir() / "pair.args"), "pair\n--pin\n" + pin + "\n" + kAddress + "\n");
  // The fixture's job answers "paired" at once, so one poll decides.
  EXPECT_EQ(status_requests(), 1u);
  // The pairing window part needs a real X display; elsewhere only the calls are checked.
  if (tavrin::testing::have_x_display()) {
    // The pairing window was asked to close, and the pairing process ends by itself.
    const fs::path proc = "/proc/" + parse_app_list(read_file(engine_dir() / "pair.pid")).at(0);
    // The process has ended when its /proc entry is gone, or when its stat line shows state Z. Z
    // is a zombie waiting to be reaped, which appears right after the ")" closing the command
    // name.
    auto ended = [&] { return !fs::exists(proc) || read_file(proc / "stat").find(") Z ") != std::string::npos; };
    EXPECT_TRUE(tavrin::testing::eventually(ended, testing::kPatience));
  }
  // A list fails because the engine is unpaired, then the pair call runs, then a list succeeds.
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string("list ") + kAddress,
                                               "pair --pin " + pin + " " + kAddress,
                                               std::string("list ") + kAddress}));
}

// Scripts the job's successive statuses and checks the resulting error and how many status polls
// were made before the player stopped.
TEST_F(DevicePairing, OutcomesOfTheExchange) {
  sign_in();
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  struct Case {
    std::string what;
    std::vector<std::string> statuses;
    std::size_t requests;
    std::string message;
  };
  // All three outcomes reach the user as the same pairing-failed text.
  const std::string failed(kPairingFailedMessage);
  // "pending" forever gives up after 15 polls. In the second case "failed" ends polling at the
  // third answer, so the "paired" after it is never read. "expired" ends at the first.
  const Case cases[] = {
      {"undecided throughout", {"pending"}, 15, failed},
      {"failed at the third", {"waiting", "", "failed", "paired"}, 3, failed},
      {"expired", {"expired"}, 1, failed},
  };
  for (const Case& c : cases) {
    // Cleared per case so each count covers only that case's exchange.
    service_.http().clear_requests();
    jobs_.script(c.statuses);
    auto outcome = ensure();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.message) << c.what;
    std::size_t requests = 0;
    // Counts paths under "/v1/pair/", meaning status polls only. The job creation POST goes to
    // "/v1/pair" without the trailing slash and is not counted.
    for (const auto& r : service_.http().requests()) requests += r.path.starts_with("/v1/pair/") ? 1 : 0;
    EXPECT_EQ(requests, c.requests) << c.what;
  }

  // The status answers that decide nothing.
  service_.http().clear_requests();
  // Each of these three one-off answers is consumed in turn before the scripted job answers. A
  // numeric status, an array and a missing "status" key each count as undecided, and polling goes
  // on.
  service_.http().answer_once("GET", "/v1/pair/*", ScriptedAnswer::json(200, R"({"status":7})"));
  service_.http().answer_once("GET", "/v1/pair/*", ScriptedAnswer::json(200, R"(["paired"])"));
  service_.http().answer_once("GET", "/v1/pair/*", ScriptedAnswer::json(200, R"({"state":"paired"})"));
  jobs_.script({"paired"});
  auto paired = ensure();
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(service_.http().requests().size(), 5u);  // the job and four status requests
}

// Each step fails before any status settles the job: first no session, then an unusable job
// answer, then a status poll rejected by the service.
TEST_F(DevicePairing, TheExchangeFailsBeforeAnyStatus) {
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  // Signed out, so no job is even requested.
  auto signed_out = ensure();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to Tavrin.");

  sign_in();
  // A job answer whose id is the number 42 is refused as a whole.
  service_.http().answer_once("POST", "/v1/pair", ScriptedAnswer::json(200, R"({"id":42})"));
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPairingRefusedMessage);

  // On a 401 the service's own error text reaches the user unchanged.
  service_.http().answer_once("GET", "/v1/pair/*", ScriptedAnswer::json(401, R"({"error":"Your sign-in has expired."})"));
  auto expired = ensure();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Your sign-in has expired.");
  EXPECT_TRUE(fs::exists(data_home() / "app.tavrin.player" / "session.dpapi"));  // left in place
}

TEST_F(DevicePairing, ListAfterPairing) {
  sign_in();
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  // One failing list while paired is still followed by a successful listing.
  std::ofstream(engine_dir() / "list-failures") << "1";
  auto second = ensure();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (AppList{"Desktop", "Chess"}));

  fs::remove(engine_dir() / "paired");
  std::ofstream(engine_dir() / "list-failures") << "3";
  auto silent = ensure();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), kPairedButSilentMessage);
}

// The check for an installed engine comes before any list. Once the engine is installed but not
// paired, the failed list is reported with kListFailedMessage.
TEST_F(DevicePairing, ReadAssignedDesktopNeedsAnInstalledEngine) {
  auto missing = read_assigned_desktop(handle(), kAddress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Install the Moonlight streaming engine first.");
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  auto unpaired = read_assigned_desktop(handle(), kAddress);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error(), kListFailedMessage);
}

// A program this PC cannot run (the default archive's Windows Moonlight.exe on Linux) is
// said in words, whichever of the engine's starts meets it first.
TEST_F(DevicePairing, AnEngineBuiltForAnotherSystemIsSaidInWords) {
  sign_in();
  ASSERT_EQ(shell::calls::invoke("setup_engine", "{}", handle()), shell::calls::ok("null"));
  // A 512-byte file that begins like a program for another system, padded with NUL bytes, so
  // starting it fails with the system's exec format error.
  std::string windows_program = "MZ\x90";
  windows_program.resize(512, '\0');
  std::ofstream(engine_dir() / "Moonlight.exe", std::ios::binary | std::ios::trunc) << windows_program;
  // Owner read, write and execute, so the start reaches the exec itself instead of failing on
  // permissions.
  fs::permissions(engine_dir() / "Moonlight.exe", fs::perms::owner_all);

  // Built from the pinned archive name and its system, so the text follows whatever the build
  // pins.
  const std::string message = engine_for_another_system_message();
  EXPECT_EQ(message, "The streaming engine cannot run on this PC: this build installs " + pinned_engine().archive_name +
                         ", which is built for " + pinned_engine().system +
                         ". See \u201cThe streaming engine\u201d in Tavrin\u2019s README.");
  auto listed = read_assigned_desktop(handle(), kAddress);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), message);
  // The same text comes back whether the list start or the pair start fails.
  auto paired = ensure();  // `list` fails, then the pairing's start
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error(), message);
  // The failure stops ensure before any pairing job is created.
  EXPECT_TRUE(jobs_.pins().empty());
}

// Only the system's "Exec format error" is reworded; every other failure keeps its text.
TEST(EngineStartFailure, OnlyAProgramOfAnotherSystemIsReworded) {
  // ENOEXEC's system text is the one case that is replaced by the another-system message.
  EXPECT_EQ(engine_start_failure(platform::os_error_text(ENOEXEC)), engine_for_another_system_message());
  // Any other error text passes through unchanged.
  for (int error : {ENOENT, EACCES, E2BIG, ENOMEM}) {
    EXPECT_EQ(engine_start_failure(platform::os_error_text(error)), platform::os_error_text(error));
  }
}

// What the build pins: the archive's file name is the last segment of its address.
TEST(PinnedEngine, NamesTheArchiveAndItsSystem) {
  // The archive name must be a bare file name, and it must be the URL's last path segment after
  // the final slash.
  const PinnedEngine pinned = pinned_engine();
  const std::string url = compiled_in_archive().url;
  ASSERT_FALSE(pinned.archive_name.empty());
  EXPECT_EQ(pinned.archive_name.find('/'), std::string::npos);
  EXPECT_TRUE(url.ends_with("/" + pinned.archive_name)) << url;
  EXPECT_FALSE(pinned.system.empty());
}

}  // namespace
}  // namespace tavrin::engine
