// The folders an archive makes: each counted once, within a depth and a count.
#include "engine/archive_folders.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;

// `depth` folders "top/d/d/...".
fs::path chain(const std::string& top, std::size_t depth) {
  fs::path path = top;
  for (std::size_t level = 1; level < depth; ++level) path /= "d";
  return path;
}

TEST(ArchiveFolders, EachFolderCountsOnceByItsParentAndName) {
  ArchiveFolders folders;
  EXPECT_EQ(folders.add(""), ArchiveFolders::kTop);
  const auto ab = folders.add("a/b");
  ASSERT_TRUE(ab);
  EXPECT_EQ(folders.count(), 2u);
  EXPECT_EQ(folders.add("a/b"), ab);
  const auto a = folders.find(ArchiveFolders::kTop, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(folders.find(*a, "b"), ab);
  EXPECT_EQ(folders.add("a"), a);
  // The same name under another parent is another folder; a name is not a path.
  const auto bb = folders.add("b/b");
  ASSERT_TRUE(bb);
  EXPECT_NE(bb, ab);
  EXPECT_FALSE(folders.find(ArchiveFolders::kTop, "a/b"));
  EXPECT_EQ(folders.count(), 4u);

  EXPECT_TRUE(folders.made(ArchiveFolders::kTop));
  EXPECT_FALSE(folders.made(*ab));
  folders.mark_made(*ab);
  EXPECT_TRUE(folders.made(*ab));
  EXPECT_FALSE(folders.made(*a));
}

TEST(ArchiveFolders, NoneDeeperThanTheDepthLimit) {
  ArchiveFolders folders;
  EXPECT_TRUE(folders.add(chain("a", kMaxFolderDepth)));
  EXPECT_FALSE(folders.add(chain("a", kMaxFolderDepth + 1)));
  EXPECT_FALSE(folders.add(chain("b", kMaxFolderDepth + 1)));
  EXPECT_EQ(kMaxFolderDepth, 32u);
}

TEST(ArchiveFolders, NoMoreThanTheCountLimit) {
  // As many folders as an archive may hold entries; a folder taken in already still
  // counts as it did.
  ArchiveFolders folders;
  const std::size_t chains = kMaxArchiveFolders / kMaxFolderDepth;
  for (std::size_t i = 0; i < chains; ++i) ASSERT_TRUE(folders.add(chain("c" + std::to_string(i), kMaxFolderDepth)));
  const std::size_t rest = kMaxArchiveFolders - chains * kMaxFolderDepth;
  ASSERT_TRUE(folders.add(chain("last", rest)));
  EXPECT_EQ(folders.count(), kMaxArchiveFolders);
  EXPECT_EQ(kMaxArchiveFolders, kMaxArchiveEntries);
  EXPECT_TRUE(folders.add(chain("c0", kMaxFolderDepth)));
  EXPECT_TRUE(folders.add(chain("last", rest)));
  EXPECT_FALSE(folders.add("one/more"));
  EXPECT_FALSE(folders.add("c0/d/other"));
  EXPECT_EQ(folders.count(), kMaxArchiveFolders);
}

}  // namespace
}  // namespace tavrin::engine
