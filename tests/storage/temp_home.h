#pragma once
// A fresh folder per test, with XDG_DATA_HOME pointing into it, so that the per-application
// data directory (and the user's protection key) of every test lies in a place of its own and
// is removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace tavrin::storage::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_home().c_str(), 1); }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }

 private:
  ::tavrin::testing::TempDir dir_;
};

}  // namespace tavrin::storage::testing
