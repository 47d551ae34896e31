// Deep folder trees are removed under a low open-file limit: a failed installation's
// temporary folder, what an installation killed midway left, and the removal itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_extraction.h"
#include "engine/engine_ready.h"
#include "engine/engine_stand_in.h"
#include "engine/extraction_folder.h"
#include "engine/folder_removal.h"
#include "fixtures/temp_dir.h"
#include "fixtures/zip_writer.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// What an archive could once unpack to: 1,900 levels, more than the usual open-file limit
// of 1,024 and far more than this one.
constexpr std::size_t kLevels = 1900;
constexpr rlim_t kOpenFileLimit = 256;

// Folders "d" nested `levels` deep in `top` (made through descriptors: the whole path is
// too long for one call), with a file and a link to `outside` at every level.
void make_deep_tree(const fs::path& top, std::size_t levels, const fs::path& outside) {
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0) << top;
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (std::size_t level = 0; level < levels; ++level) {
    UniqueFd file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::symlinkat(outside.c_str(), folder.get(), "link"), 0);
    ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0);
    folder = UniqueFd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
  }
}

// Runs `step` in a child process whose open-file limit is `limit`; true when it returned
// true there.
bool with_open_file_limit(rlim_t limit, const std::function<bool()>& step) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DeepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(parent());
    fs::create_directories(outside());
    std::ofstream(outside() / "kept") << "kept";
  }
  void TearDown() override {
    // A tree that a failing case left behind goes all the same.
    for (const auto& entry : fs::directory_iterator(parent())) (void)remove_folder_tree(entry.path());
  }
  fs::path parent() const { return dir_.path() / "data"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void expect_outside_untouched() const {
    EXPECT_EQ(listing(outside()), std::vector<std::string>{"kept"});
    EXPECT_EQ(testing::read_file(outside() / "kept"), "kept");
  }

 private:
  tavrin::testing::TempDir dir_;
};

TEST_F(DeepTree, IsRemovedWithoutADescriptorPerLevel) {
  const fs::path top = parent() / "tree";
  make_deep_tree(top, kLevels, outside());
  EXPECT_TRUE(with_open_file_limit(kOpenFileLimit, [&] { return bool(remove_folder_tree(top)); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  expect_outside_untouched();

  // Nothing there is removed already; a link in its place is removed, not followed.
  EXPECT_TRUE(remove_folder_tree(top));
  fs::create_directory_symlink(outside(), top);
  EXPECT_TRUE(remove_folder_tree(top));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  expect_outside_untouched();
}

TEST_F(DeepTree, AFailedInstallationsTemporaryFolderGoesUnderALowOpenFileLimit) {
  EXPECT_TRUE(with_open_file_limit(kOpenFileLimit, [&] {
    auto temporary = ExtractionFolder::create(parent());
    if (!temporary) return false;
    make_deep_tree(temporary->path() / "contents", kLevels, outside());
    return !::testing::Test::HasFatalFailure();
  }));  // the folder's end, as on a failed extraction, removed it
  EXPECT_TRUE(listing(parent()).empty());
  expect_outside_untouched();
}

TEST_F(DeepTree, WhatAKilledInstallationLeftIsRemovedByTheNextUnderALowOpenFileLimit) {
  const fs::path abandoned = parent() / ".tmpDeEp01";
  ASSERT_EQ(::mkdir(abandoned.c_str(), 0700), 0);
  make_deep_tree(abandoned / "contents", kLevels, outside());
  const fs::path engine_dir = parent() / "Moonlight-6.2.0";
  const std::string archive =
      tavrin::testing::make_zip({{"Moonlight.exe", "#!/bin/sh\nexit 0\n"}, {"portable.dat", "", false}});
  EXPECT_TRUE(with_open_file_limit(kOpenFileLimit, [&] {
    return bool(extract_engine_archive(engine_dir, archive, std::string(64, 'a')));
  }));
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});
  EXPECT_TRUE(check_engine_ready(engine_dir));
  expect_outside_untouched();
}

}  // namespace
}  // namespace tavrin::engine
