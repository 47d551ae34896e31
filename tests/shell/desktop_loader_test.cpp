// The desktop module is loaded from the executable's own folder, and only a module of this
// program's interface is used.
#include "shell/desktop_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixtures/run_program.h"
#include "fixtures/temp_dir.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using shell::load_desktop_module;

const fs::path kFakes = TAVRIN_FAKE_DESKTOP_MODULES;
const fs::path kProgramDir = TAVRIN_PROGRAM_DIR;

TEST(DesktopLoader, UsesOnlyAModuleOfThisProgramsInterface) {
  auto matching = load_desktop_module(kFakes / "matching");
  ASSERT_TRUE(matching) << matching.error();
  EXPECT_EQ((*matching)->interface_version, shell::kDesktopModuleInterface);
  EXPECT_EQ((*matching)->run(nullptr, nullptr, 0), 77);

  TempDir empty;
  struct Case {
    fs::path folder;
    std::string error;
  };
  const Case cases[] = {
      {kFakes / "other-interface",
       (kFakes / "other-interface" / "tavrin-desktop.so").string() +
           " is a desktop module of interface 99; this program needs interface " +
           std::to_string(shell::kDesktopModuleInterface)},
      {kFakes / "no-entry", (kFakes / "no-entry" / "tavrin-desktop.so").string() +
                                " is not a desktop module of this program (it has no tavrin_desktop_module)"},
      {empty.path(),
       (empty.path() / "tavrin-desktop.so").string() + ": cannot open shared object file: No such file or directory"},
      {"src", "the desktop module's folder is not absolute: src"},
  };
  for (const Case& c : cases) {
    auto loaded = load_desktop_module(c.folder);
    ASSERT_FALSE(loaded) << c.folder;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(DesktopLoader, TheExecutableLoadsTheModuleFromItsOwnFolderOnly) {
  auto here = shell::executable_folder();
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(*here, fs::canonical("/proc/self/exe").parent_path());

  TempDir elsewhere;
  const std::map<std::string, std::string> no_display{
      {"DISPLAY", ""}, {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", ""},
      {"TAVRIN_TEST_INSTANCE_TAG", "loader-" + std::to_string(::getpid())}};

  // Started through a link in another folder: the kernel names the real file, so the
  // module beside it is loaded (and the shell gets as far as the missing display).
  fs::create_symlink(kProgramDir / "tavrin", elsewhere.path() / "linked");
  ProgramOutput output = run_program(elsewhere.path() / "linked", {}, no_display);
  EXPECT_EQ(output.exit_code, 101);
  EXPECT_TRUE(output.err.starts_with("unable to run Tavrin: cannot open the display")) << output.err;

  // A copy of the executable without a module beside it is refused, even when started
  // from the folder of a real module.
  const fs::path copy = elsewhere.path() / "tavrin";
  std::error_code error;
  fs::create_hard_link(kProgramDir / "tavrin", copy, error);
  if (error) fs::copy_file(kProgramDir / "tavrin", copy);
  output = run_program("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\"", kProgramDir.string(), copy.string()}, no_display);
  EXPECT_EQ(output.exit_code, 101);
  EXPECT_EQ(output.err, "unable to load the desktop shell: " + (elsewhere.path() / "tavrin-desktop.so").string() +
                            ": cannot open shared object file: No such file or directory\n");
}

}  // namespace
}  // namespace tavrin::testing
