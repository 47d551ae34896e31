#include "shell/path_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
  ::setenv("XDG_DATA_HOME", "/data/home", 1);  // read once per process by GLib: set before any use
  const PathContext context{"app.tavrin.player", "/"};
  auto by_name = run_path_command("resolve_directory", *json::parse(R"({"directory":"AppData"})"), context);
  auto by_number = run_path_command("resolve_directory", *json::parse(R"({"directory":14,"path":"x"})"), context);
  ASSERT_TRUE(by_name.ok) << by_name.json;
  EXPECT_TRUE(by_name.json.ends_with(R"(/app.tavrin.player")")) << by_name.json;
  EXPECT_EQ(by_number.json, by_name.json.substr(0, by_name.json.size() - 1) + R"(/x")");
}

}  // namespace
}  // namespace tavrin::shell
