/*
 * Tests where the engine folder lies and when it counts as ready: resolving gives the player's
 * data folder plus "Moonlight-6.2.0" without creating it, and readiness needs Moonlight.exe,
 * portable.dat and the .verified-archive marker, each a regular file once links are followed.
 */
#include "engine/engine_ready.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "storage/temp_home.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;

class EngineReady : public storage::testing::TempHome {
 protected:
  void make_file(const fs::path& path) {
    // The engine folder does not exist before its first file, so its parents are made here.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
};

TEST_F(EngineReady, TheEngineDirectoryLiesInTheDataDirectory) {
  runtime::ApplicationHandle app{{"app.tavrin.player"}, std::make_shared<runtime::Runtime>()};
  auto dir = resolve_engine_dir(app);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, data_home() / "app.tavrin.player" / "Moonlight-6.2.0");
  // Resolving only computes the path; nothing is created.
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(EngineReady, AllThreeFilesMustBeRegularFiles) {
  const fs::path dir = root() / "Moonlight-6.2.0";
  EXPECT_FALSE(check_engine_ready(dir));
  make_file(dir / "Moonlight.exe");
  make_file(dir / "portable.dat");
  EXPECT_FALSE(check_engine_ready(dir));  // no marker of a verified extraction
  fs::create_directory(dir / ".verified-archive");
  EXPECT_FALSE(check_engine_ready(dir));  // a folder does not count as the marker
  fs::remove(dir / ".verified-archive");
  make_file(root() / "marker");
  // The marker is a link to a regular file outside the engine folder, and that still counts.
  fs::create_symlink(root() / "marker", dir / ".verified-archive");
  EXPECT_TRUE(check_engine_ready(dir));  // links are followed
  // Losing any one of the three files, here portable.dat, makes the folder not ready again.
  fs::remove(dir / "portable.dat");
  EXPECT_FALSE(check_engine_ready(dir));
}

}  // namespace
}  // namespace tavrin::engine
