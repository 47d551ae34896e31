#pragma once
// The real host executable in gateway mode, started by a test against the stand-ins on
// 127.0.0.1: its environment (through the test seams) and its host files.
#include <map>
#include <optional>
#include <string>

#include "fixtures/account_service.h"
#include "fixtures/host_gateway_service.h"
#include "fixtures/host_provisioning.h"
#include "fixtures/run_program.h"
#include "gateway/host_files.h"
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

  // Writes the host key and the credentials file of `port` (none: the default port's)
  // whatever they hold: the set-up command would refuse credentials that are not a record,
  // which the command-line cases rely on.
  void provision(const std::string& host_key, const std::string& credentials, std::optional<std::uint16_t> port) {
    std::filesystem::create_directories(host_folder());
    ::tavrin::testing::write_protected_file(host_folder() / kHostKeyFileName, host_key);
    ::tavrin::testing::write_protected_file(host_folder() / sunshine_credentials_file_name(port.value_or(kDefaultPort)),
                                            credentials);
  }

  AccountService accounts_;
  HostGatewayService host_{accounts_, kTestHostKey};
};

}  // namespace tavrin::gateway::testing
