// The data folder that the set-up, its check and the gateway take from an environment
// whose LOCALAPPDATA is empty or relative: as if it were unset, $XDG_DATA_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/port_base.h"
#include "fixtures/run_program.h"
#include "gateway/host_data_folder.h"
#include "gateway/host_files.h"
#include "gateway_process.h"
#include "gateway_test_support.h"
#include "storage/file_io.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;
using ::tavrin::testing::ProgramOutput;
using ::tavrin::testing::run_program;
using testing::GatewayProcess;

// Runs `program` from `working` (a relative folder would be made there).
ProgramOutput run_in(const fs::path& working, const fs::path& program, std::vector<std::string> args,
                     const std::map<std::string, std::string>& environment, const std::string& input = "") {
  args.insert(args.begin(), {"-C", working.string(), program.string()});
  return run_program("/usr/bin/env", args, environment, input);
}

// `LOCALAPPDATA=` once made the set-up fail ("The set-up cannot create TavrinControl: : No
// such file or directory"), and `LOCALAPPDATA=rel/dir` failed so or wrote below the working
// folder, where --check and the gateway, started elsewhere, did not look.
TEST_F(GatewayProcess, AnEmptyOrRelativeLocalAppDataCountsAsUnset) {
  const std::uint16_t port = ::tavrin::testing::free_port_base();
  const std::uint16_t other_port = ::tavrin::testing::free_port_base({port});
  const fs::path folder = data_home() / kHostDataFolderName;
  const fs::path key = folder / kHostKeyFileName;
  const fs::path credentials = folder / sunshine_credentials_file_name(port);
  const std::string answers =
      std::string(testing::kTestHostKey) + "\n" + testing::kSunshineUser + "\n" + testing::kSunshinePassword + "\n";
  for (const std::string value : {"", "rel/dir"}) {
    const std::string shown = "LOCALAPPDATA='" + value + "'";
    auto env = environment();
    env["LOCALAPPDATA"] = value;
    // Each step from a working folder of its own: a relative value would name another.
    const fs::path set_up_in = root() / "set-up-here", check_in = root() / "check-here", start_in = root() / "start-here";
    for (const fs::path& working : {set_up_in, check_in, start_in}) fs::create_directories(working);

    const ProgramOutput set_up = run_in(set_up_in, TAVRIN_SETUP_EXECUTABLE, {std::to_string(port)}, env, answers);
    EXPECT_EQ(set_up.exit_code, 0) << shown << ": " << set_up.err;
    EXPECT_EQ(set_up.out, "Wrote " + key.string() + "\nWrote " + credentials.string() + "\nThe gateway for port " +
                              std::to_string(port) + " can read both files.\n" + testing::run_line(port))
        << shown;
    EXPECT_EQ(set_up.err, testing::kReadingInput) << shown;

    const ProgramOutput checked = run_in(check_in, TAVRIN_SETUP_EXECUTABLE, {"--check", std::to_string(port)}, env);
    EXPECT_EQ(checked.exit_code, 0) << shown << ": " << checked.err;
    EXPECT_EQ(checked.out, key.string() + ": ready\n" + credentials.string() + ": ready\nThe gateway for port " +
                               std::to_string(port) + " can read both files.\n")
        << shown;

    // The gateway reads the same folder: for a port without credentials there, it names
    // the file it looked for.
    const ProgramOutput started = run_in(start_in, TAVRIN_HOST_EXECUTABLE, {"--gateway", std::to_string(other_port)}, env);
    EXPECT_EQ(started.exit_code, 1) << shown;
    EXPECT_EQ(started.err, "Gateway start failed: cannot read the Sunshine credentials " +
                               (folder / sunshine_credentials_file_name(other_port)).string() +
                               "; run tavrin-gateway-setup --check " + std::to_string(other_port) + "\n" +
                               storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)) +
                               "\n")
        << shown;

    for (const fs::path& working : {set_up_in, check_in, start_in}) {
      EXPECT_TRUE(fs::is_empty(working)) << shown << ": something was made in " << working;
    }
    EXPECT_FALSE(fs::exists(local_app_data())) << shown;
    // The next value sets up anew (a port already set up is refused).
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace tavrin::gateway
