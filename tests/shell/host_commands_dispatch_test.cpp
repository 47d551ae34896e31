// The host page's commands called through the dispatcher as the page calls them, with
// stand-in programs and the account-service stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "fixtures/account_service.h"
#include "fixtures/stand_in_program.h"
#include "fixtures/temp_dir.h"
#include "platform/data_protection.h"
#include "shell/dispatch_helpers.h"

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using namespace calls;
using tavrin::testing::AccountService;
using tavrin::testing::ScriptedAnswer;
using tavrin::testing::write_stand_in;

// The JSON text of the answer a build gives for a command that is not its own.
constexpr std::string_view kRefusal = R"("This action is unavailable in this application.")";
// The JSON text of the error when the service's code is not usable.
constexpr std::string_view kNoCode = R"("Tavrin did not return a sign-in code.")";

// Points the variables the host commands read at this test's folders, and puts them
// back afterwards. Set while no command runs, before any thread could read them.
class HostCommands : public ::testing::Test {
 protected:
  // Data, LOCALAPPDATA, both program folders and WINDIR all point inside the temporary folder;
  // PATH puts root/bin first, so programs the tests write there are found before the system's.
  void SetUp() override {
    set("XDG_DATA_HOME", root() / "data");  // where the user's protection key lives
    set("LOCALAPPDATA", local());
    set("ProgramFiles", root() / "Program Files");
    set("ProgramFiles(x86)", root() / "Program Files (x86)");
    set("WINDIR", root() / "Windows");
    // When PATH is unset, a default search path is used as the tail.
    const char* path = ::getenv("PATH");
    set("PATH", (root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // Each variable goes back to its first saved value, and one that did not exist before is unset.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path local() const { return root() / "Local"; }
  // The sealed host key that host_sign_in_code reads.
  fs::path key_file() const { return local() / "TavrinControl" / "pairing-host.dpapi"; }

  // Each handle gets a fresh Runtime and points the account service at service_, so every request
  // can be checked.
  runtime::ApplicationHandle handle(std::string_view identifier = kHost) {
    return runtime::ApplicationHandle(
        runtime::ApplicationSettings{.identifier = std::string(identifier),
                                     .account_service_override = service_.settings()},
        std::make_shared<runtime::Runtime>());
  }

  // The key is sealed either with the user's protection key or with other_key_file, and the sealed
  // bytes are written as they are to key_file().
  void write_host_key(std::string_view key, std::optional<fs::path> other_key_file = std::nullopt) {
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    auto sealed = other_key_file
                      ? platform::apply_dpapi_with_key_file(*other_key_file, plain, platform::DpapiMode::Protect)
                      : platform::apply_dpapi(plain, platform::DpapiMode::Protect);
    ASSERT_TRUE(sealed) << sealed.error();
    fs::create_directories(key_file().parent_path());
    std::ofstream(key_file(), std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()),
                                                      static_cast<std::streamsize>(sealed->size()));
  }

  AccountService service_;

 private:
  void set(const std::string& name, const fs::path& value) { set(name, value.string()); }
  void set(const std::string& name, const std::string& value) {
    // Only the first value is saved, so setting a name again still restores what was there before
    // the test.
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  tavrin::testing::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Under the player identifier, all three commands refuse: no request reaches the service, and the
// program that would report its start never runs within 300 ms.
TEST_F(HostCommands, ThePlayerBuildRefusesThemBeforeDoingAnything) {
  const fs::path report = root() / "started";
  write_stand_in(root() / "Program Files" / "Duo" / "DuoManager.exe", tavrin::testing::lingering_body(report));
  write_host_key("host-key-1");
  for (const char* name : {"host_status", "open_duo", "host_sign_in_code"}) {
    EXPECT_EQ(invoke(name, "{}", handle(kPlayer)), error(std::string(kRefusal))) << name;
  }
  EXPECT_TRUE(service_.http().requests().empty());
  EXPECT_FALSE(tavrin::testing::wait_for_report(report, std::chrono::milliseconds(300)));
}

// The service line comes from the shell program under WINDIR, and the GPU line from the program
// found through PATH.
TEST_F(HostCommands, HostStatusGathersTheFourProbes) {
  write_stand_in(root() / "Windows" / "System32/WindowsPowerShell/v1.0/powershell.exe",
                 "printf ' DuoService Running, DuoHelper Stopped\\r\\n'");
  write_stand_in(root() / "bin" / "nvidia-smi.exe", "printf 'NVIDIA RTX 4070, 2 %%, 700 MiB, 12282 MiB, 40\\n'");
  EXPECT_EQ(invoke("host_status", "{}", handle()),
            ok(R"({"duoManager":false,"duoService":"DuoService Running, DuoHelper Stopped",)"
               R"("gatewayOnline":false,"gpu":"NVIDIA RTX 4070, 2 %, 700 MiB, 12282 MiB, 40"})"));

  // The second call finds the manager under the x86 folder and the gateway.online file, and with
  // the GPU program removed, gpu becomes null.
  write_stand_in(root() / "Program Files (x86)" / "DuoStream" / "Duo Manager.exe", "exit 0");
  fs::create_directories(local() / "TavrinControl");
  std::ofstream(local() / "TavrinControl" / "gateway.online") << "online";
  fs::remove(root() / "bin" / "nvidia-smi.exe");
  EXPECT_EQ(invoke("host_status", "{}", handle()),
            ok(R"({"duoManager":true,"duoService":"DuoService Running, DuoHelper Stopped",)"
               R"("gatewayOnline":true,"gpu":null})"));
}

TEST_F(HostCommands, OpenDuoStartsDuoManagerAndReturnsAtOnce) {
  EXPECT_EQ(invoke("open_duo", "{}", handle()),
            error(R"("Duo Manager was not found in the supported installation directories.")"));

  const fs::path program = local() / "Duo" / "DuoManager.exe";
  // A file that exists but may not be run gives the system's permission error text.
  write_stand_in(program, "exit 0", false);  // there, but it may not be run
  EXPECT_EQ(invoke("open_duo", "{}", handle()), error(R"x("Permission denied (os error 13)")x"));

  const fs::path report = root() / "started";
  write_stand_in(program, tavrin::testing::lingering_body(report));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("open_duo", "{}", handle()), ok("null"));
  // The program keeps running, so an answer within 5 s shows the command does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));  // the program runs a minute
  auto started = tavrin::testing::wait_for_report(report);
  ASSERT_TRUE(started);
  // The program is started in the test process's working directory.
  EXPECT_EQ(started->working_dir, fs::current_path());
  EXPECT_TRUE(tavrin::testing::process_runs(started->pid));
  ::kill(started->pid, SIGKILL);
}

// Only a JSON string of exactly six ASCII digits becomes the code. A number, five or seven digits,
// a letter, full-width digits, null or an array all give kNoCode. A 401 passes on the service's
// error text, and a 500 gives a fixed rejection.
TEST_F(HostCommands, SignInCodeAsksTheServiceWithTheHostKey) {
  write_host_key("host-key-1");
  struct Case { ScriptedAnswer answer; CommandAnswer result; };
  const Case cases[] = {
      {ScriptedAnswer::json(200, R"({"code":"012345","expires":300})"), ok(R"("012345")")},
      {ScriptedAnswer::json(200, R"({"code":12345})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"({"code":"12345"})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"({"code":"1234567"})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"({"code":"12a456"})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"({"code":"１２３４５６"})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"({"code":null})"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(200, R"(["012345"])"), error(std::string(kNoCode))},
      {ScriptedAnswer::json(401, R"({"error":"This PC is not registered."})"),
       error(R"("This PC is not registered.")")},
      {ScriptedAnswer::json(500, R"({"code":"012345"})"), error(R"("The account service rejected the request.")")},
  };
  for (const Case& c : cases) {
    // Requests are cleared first, so each case checks only its own single POST.
    service_.http().clear_requests();
    service_.http().answer_once("POST", "/v1/host/sign-in-code", c.answer);
    EXPECT_EQ(invoke("host_sign_in_code", "{}", handle()), c.result) << c.answer.body;
    const auto requests = service_.http().requests();
    // Each call must make exactly one POST that carries the key as a Bearer token.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/host/sign-in-code");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer host-key-1");
    EXPECT_EQ(requests[0].body, R"({"username":"rvifhobfx1"})");
  }
}

TEST_F(HostCommands, SignInCodeWithoutAUsableHostKey) {
  struct Case { const char* what; std::function<void()> prepare; std::string result; };
  const Case cases[] = {
      {"no file", [] {}, "\"An owner account hasn\u2019t been configured on this PC.\""},
      {"a folder in the file's place", [&] { fs::create_directories(key_file()); },
       "\"An owner account hasn\u2019t been configured on this PC.\""},
      {"protected under another key", [&] { write_host_key("host-key-1", root() / "other.key"); },
       R"("Windows could not open your Tavrin credentials.")"},
      {"altered", [&] {
         // The last byte of the sealed file is overwritten, so the data no longer opens.
         write_host_key("host-key-1");
         std::fstream file(key_file(), std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file.put('\x5a');
       },
       R"("Windows could not open your Tavrin credentials.")"},
      {"not UTF-8", [&] { write_host_key("key\xff-1"); }, R"("invalid utf-8 sequence of 1 bytes from index 3")"},
      // Whatever lies at the name is never waited on nor held beyond the size limit.
      {"larger than the limit",
       [&] {
         fs::create_directories(key_file().parent_path());
         // 1024 * 1024 + 1 bytes, one byte over the size limit.
         std::ofstream(key_file(), std::ios::binary) << std::string(1024 * 1024 + 1, 'k');
       },
       "\"An owner account hasn\u2019t been configured on this PC.\""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0); },
       "\"An owner account hasn\u2019t been configured on this PC.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears whatever the previous case left in place: a file, a folder or a FIFO.
    fs::remove_all(key_file());
    c.prepare();
    EXPECT_EQ(invoke("host_sign_in_code", "{}", handle()), error(c.result));
  }
  // With no usable key, none of the cases sends a request to the service.
  EXPECT_TRUE(service_.http().requests().empty());
}

}  // namespace
}  // namespace tavrin::shell
