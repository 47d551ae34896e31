// The host page's commands through the headless caller: a process of its own whose
// environment names the stand-in programs' folders.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "fixtures/account_service.h"
#include "fixtures/paths.h"
#include "fixtures/run_program.h"
#include "fixtures/stand_in_program.h"
#include "fixtures/temp_dir.h"
#include "platform/data_protection.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

class HostCommandsHeadless : public ::testing::Test {
 protected:
  ProgramOutput call(std::vector<std::string> args) {
    return run_program(test_binary_dir() / "tavrin_call", args,
                       {{"XDG_DATA_HOME", (root() / "data").string()},
                        {"LOCALAPPDATA", local().string()},
                        {"ProgramFiles", (root() / "Program Files").string()},
                        {"ProgramFiles(x86)", (root() / "Program Files (x86)").string()},
                        {"WINDIR", (root() / "Windows").string()},
                        {"PATH", (root() / "bin").string() + ":/usr/bin:/bin"}});
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path local() const { return root() / "Local"; }

 private:
  TempDir dir_;
};

TEST_F(HostCommandsHeadless, HostStatusAnswersFromTheStandIns) {
  write_stand_in(root() / "Windows" / "System32/WindowsPowerShell/v1.0/powershell.exe",
                 "printf 'DuoService Running\\n'");
  write_stand_in(root() / "bin" / "nvidia-smi", "printf 'NVIDIA RTX 4070, 1 %%, 600 MiB, 12282 MiB, 38\\n'");
  write_stand_in(root() / "Program Files (x86)" / "DuoStream" / "Duo Manager.exe", "exit 0");
  fs::create_directories(local() / "TavrinControl");
  std::ofstream(local() / "TavrinControl" / "gateway.online") << "online";

  const ProgramOutput output = call({"--host", "host_status"});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out,
            R"({"duoManager":true,"duoService":"DuoService Running","gatewayOnline":true,)"
            R"("gpu":"NVIDIA RTX 4070, 1 %, 600 MiB, 12282 MiB, 38"})"
            "\n");
}

TEST_F(HostCommandsHeadless, DuoManagerOutlivesTheProgramThatOpenedIt) {
  const fs::path report = root() / "started";
  write_stand_in(root() / "Program Files" / "Duo" / "DuoManager.exe", lingering_body(report));
  const ProgramOutput output = call({"--host", "open_duo"});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "null\n");
  // The caller has ended; Duo Manager runs on.
  auto started = wait_for_report(report);
  ASSERT_TRUE(started);
  EXPECT_TRUE(process_runs(started->pid));
  ::kill(started->pid, SIGKILL);
}

TEST_F(HostCommandsHeadless, SignInCodeFromTheService) {
  AccountService service;
  service.http().answer("POST", "/v1/host/sign-in-code", ScriptedAnswer::json(200, R"({"code":"004217"})"));
  const std::vector<std::string> command{"--host", "--account-service", service.http().origin(),
                                         HttpsService::authority_file().string(), "host_sign_in_code"};

  ProgramOutput output = call(command);
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_EQ(output.out, "\"An owner account hasn\u2019t been configured on this PC.\"\n");

  const std::string key = "host-key-7";
  auto sealed = platform::apply_dpapi_with_key_file(
      root() / "data" / "tavrin-protect" / "user.key",
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), platform::DpapiMode::Protect);
  ASSERT_TRUE(sealed);
  fs::create_directories(local() / "TavrinControl");
  std::ofstream(local() / "TavrinControl" / "pairing-host.dpapi", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));

  output = call(command);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "\"004217\"\n");
  const auto requests = service.http().requests("POST", "/v1/host/sign-in-code");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer host-key-7");
}

TEST_F(HostCommandsHeadless, ThePlayerBuildRefusesThem) {
  for (const char* name : {"host_status", "open_duo", "host_sign_in_code"}) {
    const ProgramOutput output = call({name});
    EXPECT_EQ(output.exit_code, 1) << name;
    EXPECT_EQ(output.out, "\"This action is unavailable in this application.\"\n") << name;
  }
}

}  // namespace
}  // namespace tavrin::testing
