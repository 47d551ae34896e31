#include "platform/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

void set(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The variables that the cases change, put back as they were when a case ends.
class Folders : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }
  void change(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* was = std::getenv(name);
      saved_[name] = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    }
    set(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The home folder that the password database gives this user.
std::optional<fs::path> home_of_this_user() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return fs::path(entry->pw_dir);
}

TEST_F(Folders, LocalDataFolderFollowsTheXdgRule) {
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
    change("XDG_DATA_HOME", c.xdg_data_home);
    change("HOME", c.home);
    EXPECT_EQ(local_app_data_folder(), std::filesystem::path(c.expected)) << c.expected;
  }
}

TEST_F(Folders, LocalAppDataVariableFallsBackToTheLocalDataFolder) {
  change("XDG_DATA_HOME", "/xdg/data");
  change("LOCALAPPDATA", "/from/variable");
  EXPECT_EQ(local_app_data_variable(), std::filesystem::path("/from/variable"));
  change("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(local_app_data_variable(), std::filesystem::path("/xdg/data"));
}

// Every folder that the program takes from its environment: only an absolute path names
// one. An unset, empty or relative value (which would name a folder below wherever the
// program was started) gives the next folder in that folder's order, or none.
TEST_F(Folders, AnEmptyOrRelativeValueCountsAsUnset) {
  // The folders that the others fall back to.
  change("HOME", "/home/u");
  change("XDG_DATA_HOME", "/xdg/data");
  const std::optional<fs::path> passwd_home = home_of_this_user();
  struct Variable {
    const char* name;
    std::function<std::optional<fs::path>()> folder;
    std::optional<fs::path> when_unset;
  };
  const Variable variables[] = {
      {"LOCALAPPDATA", local_app_data_variable, "/xdg/data"},
      {"XDG_DATA_HOME", local_app_data_folder, "/home/u/.local/share"},
      {"HOME", home_folder, passwd_home},
      {"XDG_CONFIG_HOME", config_folder, "/home/u/.config"},
      {"XDG_CACHE_HOME", cache_folder, "/home/u/.cache"},
      {"XDG_RUNTIME_DIR", runtime_folder, std::nullopt},
      {"WINDIR", [] { return folder_variable("WINDIR"); }, std::nullopt},
      {"ProgramFiles", [] { return folder_variable("ProgramFiles"); }, std::nullopt},
      {"ProgramFiles(x86)", [] { return folder_variable("ProgramFiles(x86)"); }, std::nullopt},
  };
  struct Value {
    std::optional<std::string> value;
    bool names_a_folder;
  };
  const Value values[] = {
      {std::nullopt, false}, {"", false}, {"rel/dir", false}, {"./dir", false},
      {"~/dir", false},      {"/abs/dir", true},
  };
  for (const Variable& variable : variables) {
    for (const Value& value : values) {
      const std::optional<std::string> kept = [&]() -> std::optional<std::string> {
        const char* was = std::getenv(variable.name);
        return was != nullptr ? std::optional<std::string>(was) : std::nullopt;
      }();
      change(variable.name, value.value);
      const std::optional<fs::path> expected =
          value.names_a_folder ? std::optional<fs::path>(*value.value) : variable.when_unset;
      EXPECT_EQ(variable.folder(), expected) << variable.name << "=" << value.value.value_or("(unset)");
      set(variable.name, kept);
    }
  }
  // Through the home folder, too: the folders below it come from the password database.
  for (const char* home : {"", "rel/home"}) {
    change("HOME", home);
    change("XDG_DATA_HOME", "");
    change("XDG_CONFIG_HOME", "rel");
    EXPECT_EQ(local_app_data_folder(), passwd_home ? std::optional(*passwd_home / ".local/share") : std::nullopt)
        << "HOME=" << home;
    EXPECT_EQ(config_folder(), passwd_home ? std::optional(*passwd_home / ".config") : std::nullopt) << "HOME=" << home;
  }
}

TEST_F(Folders, AValueNamesAFolderOnlyWhenItIsAnAbsolutePath) {
  EXPECT_EQ(folder_value(nullptr), std::nullopt);
  EXPECT_EQ(folder_value(""), std::nullopt);
  EXPECT_EQ(folder_value("a"), std::nullopt);
  EXPECT_EQ(folder_value("/"), fs::path("/"));
  EXPECT_EQ(folder_value("/a b/c"), fs::path("/a b/c"));
}

}  // namespace
}  // namespace tavrin::platform
