// --help and --version of the real executables: a text and exit code 0, before anything of
// the desktop shell starts (no display, no module, no hand-over to a running instance).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/run_program.h"
#include "fixtures/temp_dir.h"
#include "engine/pinned_engine.h"
#include "shell/app_config.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgramDir = TAVRIN_PROGRAM_DIR;

struct Executable {
  const char* file;
  const shell::AppConfig& config;
};
const Executable kExecutables[] = {{"tavrin", shell::kPlayerConfig}, {"tavrin-host", shell::kHostConfig}};

class HelpAndVersion : public ::testing::Test {
 protected:
  // No display to open, and a folder of the test's own as the data folder.
  std::map<std::string, std::string> environment() const {
    return {{"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"GDK_BACKEND", "x11"},
            {"LOCALAPPDATA", (home_.path() / "local").string()},
            {"TAVRIN_TEST_INSTANCE_TAG", "help-" + std::to_string(::getpid())}};
  }

  std::string output_of(const fs::path& program, const std::vector<std::string>& args) const {
    return run_program(program, args, environment()).out;
  }

  TempDir home_;
};

TEST_F(HelpAndVersion, AnswerWithoutADisplay) {
  const std::string folder = (home_.path() / "local" / "TavrinControl").string();
  for (const Executable& executable : kExecutables) {
    const std::string name = executable.file;
    const fs::path program = kProgramDir / name;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--help", "--gateway"}}) {
      const ProgramOutput output = run_program(program, args, environment());
      EXPECT_EQ(output.exit_code, 0) << name << " " << args[0];
      EXPECT_EQ(output.err, "") << name << " " << args[0];
      for (const std::string& part : {
               "Usage: " + name + "                    opens the " + std::string(executable.config.identity.product_name) +
                   " window\n",
               "       " + name + " --gateway [port]   runs this gaming PC's gateway, without a window\n",
               std::string("Sunshine's \"port\" setting (default 39241, from 1030 to 65514)"),
               std::string("$LOCALAPPDATA when\nset, else $XDG_DATA_HOME, else ~/.local/share (an empty or relative value "
                           "counts as\nunset). Here: ") +
                   folder + "\n",
               std::string("  tavrin-gateway-setup [--replace] [port]\n"),
               std::string("  tavrin-gateway-setup --check [port]\n"),
               // What the window is for, in each build.
               std::string(executable.config.identity.identifier == shell::kHostIdentifier
                               ? "The window is this gaming PC's status page"
                               : "The window is the player's: sign in to your account, then stream"),
           }) {
        EXPECT_NE(output.out.find(part), std::string::npos) << name << " " << args[0] << ": " << part << "\nin:\n"
                                                            << output.out;
      }
    }
    // The player build also names the engine it installs and the system that runs it.
    const bool player = executable.config.identity.identifier != shell::kHostIdentifier;
    const std::string engine_line = "Streaming engine: " + engine::pinned_engine().archive_name + ", built for " +
                                    engine::pinned_engine().system + "\n";
    EXPECT_EQ(output_of(program, {"--help"}).find(engine_line) != std::string::npos, player) << name;
    const std::string version =
        std::string(executable.config.identity.product_name) + " " +
        std::string(executable.config.identity.version_text) + "\n" + (player ? engine_line : "");
    for (const char* flag : {"--version", "-V"}) {
      const ProgramOutput output = run_program(program, {flag}, environment());
      EXPECT_EQ(output.exit_code, 0) << name << " " << flag;
      EXPECT_EQ(output.out, version) << name << " " << flag;
      EXPECT_EQ(output.err, "") << name << " " << flag;
    }
    // A bad gateway port is answered as before.
    const ProgramOutput bad_port = run_program(program, {"--gateway", "5000x"}, environment());
    EXPECT_EQ(bad_port.exit_code, 2) << name;
    EXPECT_EQ(bad_port.err, "Enter a valid gateway port.\n") << name;
    EXPECT_EQ(bad_port.out, "") << name;
    // A look-alike starts the window, which finds no display.
    const ProgramOutput look_alike = run_program(program, {"-help"}, environment());
    EXPECT_EQ(look_alike.exit_code, 101) << name;
    EXPECT_TRUE(look_alike.err.starts_with("unable to run Tavrin: cannot open the display")) << look_alike.err;
  }
}

// The desktop module is not even loaded: a copy of the executable without one beside it answers.
TEST_F(HelpAndVersion, NeedNoDesktopModule) {
  TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "tavrin-host";
  std::error_code error;
  fs::create_hard_link(kProgramDir / "tavrin-host", copy, error);
  if (error) fs::copy_file(kProgramDir / "tavrin-host", copy);
  for (const char* flag : {"--help", "--version"}) {
    const ProgramOutput output = run_program(copy, {flag}, environment());
    EXPECT_EQ(output.exit_code, 0) << flag << ": " << output.err;
    EXPECT_FALSE(output.out.empty()) << flag;
  }
  const ProgramOutput window = run_program(copy, {}, environment());
  EXPECT_EQ(window.exit_code, 101);
  EXPECT_TRUE(window.err.starts_with("unable to load the desktop shell: ")) << window.err;
}

}  // namespace
}  // namespace tavrin::testing
