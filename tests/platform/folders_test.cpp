#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

void set(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

TEST(Folders, LocalDataFolderFollowsTheXdgRule) {
  struct Case {
    std::optional<std::string> xdg_data_home, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/xdg/data", "/home/u", "/xdg/data"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},           // empty counts as unset
      {"relative/data", "/home/u", "/home/u/.local/share"},  // relative values are ignored
  };
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    EXPECT_EQ(local_app_data_folder(), std::filesystem::path(c.expected)) << c.expected;
  }
}

TEST(Folders, LocalAppDataVariableFallsBackToTheLocalDataFolder) {
  set("XDG_DATA_HOME", "/xdg/data");
  set("LOCALAPPDATA", "/from/variable");
  EXPECT_EQ(local_app_data_variable(), std::filesystem::path("/from/variable"));
  set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_app_data_variable(), std::filesystem::path("/xdg/data"));
}

}  // namespace
}  // namespace tavrin::platform
