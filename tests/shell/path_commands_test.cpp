#include "shell/path_commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "runtime/application_handle.h"
#include "runtime/state.h"

namespace tavrin::shell {
namespace {

TEST(PathCommandsTest, ComputesPathsAsTheUiAsks) {
  const PathContext context{"app.tavrin.player", "/work/here"};
  struct Case {
    std::string command;
    std::string args;
    CommandAnswer expected;
  };
  const Case cases[] = {
      {"join", R"({"paths":["a","b/","../c"]})", {true, R"("a/c")"}},
      {"join", R"({"paths":["/x","y"]})", {true, R"("/x/y")"}},
      {"join", R"({"paths":[]})", {true, R"(".")"}},
      {"resolve", R"({"paths":["a","./b"]})", {true, R"("/work/here/a/b")"}},
      {"resolve", R"({"paths":["/etc","..","tmp"]})", {true, R"("/tmp")"}},
      {"normalize", R"({"path":"a//b/./c/"})", {true, R"("a/b/c")"}},
      {"normalize", R"({"path":"/"})", {true, R"("/")"}},
      {"basename", R"({"path":"/seats/desk.json"})", {true, R"("desk.json")"}},
      {"basename", R"({"path":"/seats/desk.json","ext":".json"})", {true, R"("desk")"}},
      {"basename", R"({"path":"/"})", {false, R"("The path has no file name.")"}},
      {"dirname", R"({"path":"/seats/desk.json"})", {true, R"("/seats")"}},
      {"dirname", R"({"path":"desk.json"})", {false, R"("The path has no parent folder.")"}},
      {"extname", R"({"path":"/seats/desk.json"})", {true, R"("json")"}},
      {"extname", R"({"path":"/seats/desk"})", {false, R"("The path has no extension.")"}},
      {"is_absolute", R"({"path":"/a"})", {true, "true"}},
      {"is_absolute", R"({"path":"a"})", {true, "false"}},
      {"join", R"({"paths":"a"})",
       {false, R"("invalid args `paths` for command `join`: invalid type, expected a sequence of strings")"}},
      {"basename", "{}",
       {false, R"("invalid args `path` for command `basename`: command basename missing required key path")"}},
      {"resolve_directory", R"({"directory":99})",
       {false, R"("invalid args `directory` for command `resolve_directory`: unknown directory")"}},
  };
  for (const Case& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args);
    EXPECT_EQ(run_path_command(c.command, *args, context), c.expected) << c.command << " " << c.args;
  }
}

TEST(PathCommandsTest, AppFoldersEndInTheIdentifier) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  const PathContext context{"app.tavrin.player", "/"};
  auto by_name = run_path_command("resolve_directory", *json::parse(R"({"directory":"AppData"})"), context);
  auto by_number = run_path_command("resolve_directory", *json::parse(R"({"directory":14,"path":"x"})"), context);
  ASSERT_TRUE(by_name.ok) << by_name.json;
  EXPECT_TRUE(by_name.json.ends_with(R"(/app.tavrin.player")")) << by_name.json;
  EXPECT_EQ(by_number.json, by_name.json.substr(0, by_name.json.size() - 1) + R"(/x")");
}

// The process environment's variables that a case sets, put back as they were.
class SetVariables {
 public:
  ~SetVariables() {
    for (const auto& [name, value] : saved_) put(name.c_str(), value);
  }
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* was = std::getenv(name);
      saved_[name] = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    }
    put(name, value);
  }

 private:
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string resolved(const std::string& directory) {
  const PathContext context{"app.tavrin.player", "/work/here"};
  const auto answer =
      run_path_command("resolve_directory", *json::parse(R"({"directory":")" + directory + R"("})"), context);
  return answer.ok ? answer.json : "failed: " + answer.json;
}

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The user's folders count as the program's own data folders count: an empty or relative
// XDG_* or HOME value is unset (GLib takes a relative one as it is, which named folders
// below the page's working folder), and the page's data folders are where the program
// keeps its data.
TEST(PathCommandsTest, UserFoldersIgnoreEmptyAndRelativeValues) {
  SetVariables variables;
  variables.set("HOME", "/home/u");
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("rel/dir"), std::optional<std::string>(""), std::optional<std::string>(),
        std::optional<std::string>("/abs/dir")}) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      variables.set(name, value);
    }
    const bool absolute = value && value->starts_with('/');
    auto folder = [&](const char* in_home) {
      return absolute ? std::filesystem::path(*value) : std::filesystem::path("/home/u") / in_home;
    };
    const std::string shown = value ? "'" + *value + "'" : "unset";
    const std::map<std::string, std::filesystem::path> expected{
        {"Data", folder(".local/share")},
        {"LocalData", folder(".local/share")},
        {"AppData", folder(".local/share") / "app.tavrin.player"},
        {"AppLocalData", folder(".local/share") / "app.tavrin.player"},
        {"AppLog", folder(".local/share") / "app.tavrin.player" / "logs"},
        {"Font", folder(".local/share") / "fonts"},
        {"Config", folder(".config")},
        {"AppConfig", folder(".config") / "app.tavrin.player"},
        {"Cache", folder(".cache")},
        {"AppCache", folder(".cache") / "app.tavrin.player"},
        {"Runtime", folder(".cache")},  // without a runtime directory, the cache folder
        {"Home", "/home/u"},
    };
    for (const auto& [directory, path] : expected) {
      EXPECT_EQ(resolved(directory), quoted(path)) << directory << " with " << shown;
    }
    // The very folder that the player's files go in.
    runtime::ApplicationHandle app({"app.tavrin.player", {}, {}}, std::make_shared<runtime::Runtime>());
    const auto data_dir = runtime::resolve_app_data_dir(app);
    ASSERT_TRUE(data_dir) << data_dir.error();
    EXPECT_EQ(resolved("AppData"), quoted(*data_dir)) << shown;
  }

  // HOME alike: without an absolute one, the password database's.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    variables.set(name, std::nullopt);
  }
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* home : {"", "rel/home"}) {
    variables.set("HOME", home);
    EXPECT_EQ(resolved("Home"), quoted(entry->pw_dir)) << "HOME='" << home << "'";
    EXPECT_EQ(resolved("AppData"), quoted(std::filesystem::path(entry->pw_dir) / ".local/share/app.tavrin.player"))
        << "HOME='" << home << "'";
  }
}

}  // namespace
}  // namespace tavrin::shell
