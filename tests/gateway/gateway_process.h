#pragma once
// The real host executable in gateway mode, started by a test against the stand-ins on
// 127.0.0.1: its environment (through the test seams) and its host files.
#include <map>
#include <optional>
#include <string>

#include "fixtures/account_service.h"
#include "fixtures/host_gateway_service.h"
#include "fixtures/run_program.h"
#include "gateway_test_support.h"

namespace tavrin::gateway::testing {

using ::tavrin::testing::AccountService;
using ::tavrin::testing::HostGatewayService;
using ::tavrin::testing::ProgramOutput;
using ::tavrin::testing::run_program;

class GatewayProcess : public PrivateHome {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"LOCALAPPDATA", local_app_data().string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"TAVRIN_TEST_ACCOUNT_SERVICE", accounts_.settings().origin},
            {"TAVRIN_TEST_ACCOUNT_AUTHORITY", accounts_.settings().authority_file.string()},
            {"TAVRIN_TEST_GATEWAY_BIND", "127.0.0.1"}};
  }

  // Provisions the host files through the provisioning tool (the secrets go in on its
  // standard input).
  void provision(const std::string& host_key, const std::string& credentials, std::optional<std::uint16_t> port) {
    auto env = environment();
    env["HOST_KEY"] = host_key;
    env["CREDENTIALS"] = credentials;
    env["TOOL"] = TAVRIN_PROVISION_TOOL;
    env["FOLDER"] = host_folder().string();
    env["PORT"] = port ? std::to_string(*port) : "";
    const ProgramOutput output = run_program(
        "/bin/sh", {"-c", R"(printf '%s\n%s\n' "$HOST_KEY" "$CREDENTIALS" | "$TOOL" "$FOLDER" ${PORT:+"$PORT"})"}, env);
    ASSERT_EQ(output.exit_code, 0) << output.err;
  }

  AccountService accounts_;
  HostGatewayService host_{accounts_, kTestHostKey};
};

}  // namespace tavrin::gateway::testing
