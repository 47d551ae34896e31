// Files replaced as one: both new contents are written before either file changes, and a
// file put in place gets back what it held when the next one cannot be, on file systems
// with and without hard links; what could not be given back is named.
#include "storage/file_set_replacement.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/injected_file_calls.h"
#include "platform/os_error.h"
#include "storage/temp_home.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> content_of(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class FileSetReplacementTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(folder());
  }
  void TearDown() override { injected_error = nullptr; }
  fs::path folder() const { return root() / "files"; }
  fs::path first() const { return folder() / "first.dpapi"; }
  fs::path second() const { return folder() / "second.dpapi"; }
};

// The second file cannot be put in place (a failing disk, say): the first gets back what it
// held, whether that was a file, kept aside by a hard link or by a copy, or nothing at all;
// where giving it back fails too, the failure names it. Nothing is left beside the files.
TEST_F(FileSetReplacementTest, AFileThatCannotBePutInPlaceLeavesTheOthersAsTheyWere) {
  const std::string eio = platform::os_error_text(EIO);
  const std::string erofs = platform::os_error_text(EROFS);
  struct Case {
    const char* what;
    std::optional<std::string> first_before;  // none: no file there
    bool hard_links = true;
    bool giving_back_fails = false;
    std::optional<std::string> first_after;
    std::vector<ChangedFile> left_changed;
  };
  const Case cases[] = {
      {"a file, kept by a hard link", "old first", true, false, "old first", {}},
      {"a file, kept by a copy where there are no hard links", "old first", false, false, "old first", {}},
      {"nothing there: the new file goes again", std::nullopt, true, false, std::nullopt, {}},
      {"a file that cannot be given back", "old first", true, true, "new first", {{first(), true, erofs}}},
      {"a new file that cannot be removed", std::nullopt, true, true, "new first", {{first(), false, erofs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (c.first_before) std::ofstream(first()) << *c.first_before;
    if (c.first_before) fs::permissions(first(), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(second()) << "old second";
    injected_error = [&](std::string_view call, std::string_view from, std::string_view to) {
      if (call == "link" && !c.hard_links) return EPERM;
      if (call == "rename" && to == second().native()) return EIO;
      const bool giving_back =
          (call == "rename" && from.ends_with(".old")) || (call == "unlink" && from == first().native());
      return c.giving_back_fails && giving_back ? EROFS : 0;
    };
    {
      FileSetReplacement files;
      ASSERT_TRUE(files.add(first(), "new first", FileAccess::owner_only));
      ASSERT_TRUE(files.add(second(), "new second", FileAccess::owner_only));
      auto placed = files.put_in_place();
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().path, second());
      EXPECT_EQ(placed.error().error, eio);
      ASSERT_EQ(placed.error().left_changed.size(), c.left_changed.size());
      for (std::size_t i = 0; i < c.left_changed.size(); ++i) {
        EXPECT_EQ(placed.error().left_changed[i].path, c.left_changed[i].path);
        EXPECT_EQ(placed.error().left_changed[i].was_there, c.left_changed[i].was_there);
        EXPECT_EQ(placed.error().left_changed[i].error, c.left_changed[i].error);
      }
      injected_error = nullptr;
      std::set<std::string> expected = {"second.dpapi"};
      if (c.first_after) expected.insert("first.dpapi");
      EXPECT_EQ(names_in(folder()), expected);
    }
    EXPECT_EQ(content_of(first()), c.first_after);
    EXPECT_EQ(content_of(second()), "old second");
    if (c.first_before && c.first_after == c.first_before) {
      EXPECT_EQ(fs::status(first()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(FileSetReplacementTest, PutsEveryFileInPlaceOrNoneWhenAFolderIsInTheWay) {
  std::ofstream(first()) << "old first";
  {
    FileSetReplacement files;
    ASSERT_TRUE(files.add(first(), "new first", FileAccess::owner_only));
    ASSERT_TRUE(files.add(second(), "new second", FileAccess::owner_only));
    // Until both are in place, neither file changes.
    EXPECT_EQ(content_of(first()), "old first");
    EXPECT_FALSE(fs::exists(second()));
    ASSERT_TRUE(files.put_in_place());
    EXPECT_EQ(content_of(first()), "new first");
    EXPECT_EQ(content_of(second()), "new second");
  }
  // The old content kept aside goes with the object.
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"first.dpapi", "second.dpapi"}));
  EXPECT_EQ(fs::status(second()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Put back on request, once a check of the new files failed: the old file and no file.
  {
    fs::remove(second());
    FileSetReplacement files;
    ASSERT_TRUE(files.add(first(), "newer first", FileAccess::owner_only));
    ASSERT_TRUE(files.add(second(), "newer second", FileAccess::owner_only));
    ASSERT_TRUE(files.put_in_place());
    EXPECT_TRUE(files.put_back().empty());
    EXPECT_EQ(content_of(first()), "new first");
    EXPECT_FALSE(fs::exists(second()));
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"first.dpapi"}));
  }

  // A folder at the second name: refused before the first changes, in the rename's words.
  fs::create_directories(second() / "inside");
  struct stat before {};
  ASSERT_EQ(::stat(first().c_str(), &before), 0);
  {
    FileSetReplacement files;
    ASSERT_TRUE(files.add(first(), "newest first", FileAccess::owner_only));
    ASSERT_TRUE(files.add(second(), "newest second", FileAccess::owner_only));
    auto placed = files.put_in_place();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().path, second());
    EXPECT_EQ(placed.error().error, platform::os_error_text(EISDIR));
    EXPECT_TRUE(placed.error().left_changed.empty());
  }
  struct stat after {};
  ASSERT_EQ(::stat(first().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the first file was replaced meanwhile";
  EXPECT_EQ(content_of(first()), "new first");
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"first.dpapi", "second.dpapi"}));
}

// A file that cannot be written whole (a full disk, a quota) fails before any file changes.
TEST_F(FileSetReplacementTest, AFileThatCannotBeWrittenChangesNothing) {
  std::ofstream(first()) << "old first";
  {
    FileSetReplacement files;
    ASSERT_TRUE(files.add(first(), "new first", FileAccess::owner_only));
    auto added = files.add(folder() / "absent" / "second.dpapi", "new second", FileAccess::owner_only);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), platform::os_error_text(ENOENT));
  }
  EXPECT_EQ(content_of(first()), "old first");
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"first.dpapi"}));
}

}  // namespace
}  // namespace tavrin::storage
