#pragma once
// A fresh folder per test, with XDG_DATA_HOME pointing into it, so that the per-application
// data directory of every test lies in a place of its own and is removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin::storage::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_home_ = root_ / "data";
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data_home() const { return data_home_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path data_home_;
};

}  // namespace tavrin::storage::testing
