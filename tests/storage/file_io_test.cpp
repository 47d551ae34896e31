#include "storage/file_io.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ordinary_user.h"
#include "fixtures/temp_dir.h"
#include "platform/os_error.h"
#include "storage/temp_home.h"

// What this test program does right after the system made a folder, through mkdir or
// mkdirat (these stand in for the C library's in this program and call them): a change
// that a case makes between two steps of the code it drives. None: nothing.
namespace {
std::function<void(const char* name)> after_folder_made;

template <class Real>
Real real_function(const char* name) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto real = real_function<int (*)(int, const char*, mode_t)>("mkdirat");
  const int made = real(dirfd, path, mode);
  if (made == 0 && after_folder_made) after_folder_made(path);
  return made;
}

extern "C" int mkdir(const char* path, mode_t mode) {
  static const auto real = real_function<int (*)(const char*, mode_t)>("mkdir");
  const int made = real(path, mode);
  if (made == 0 && after_folder_made) after_folder_made(path);
  return made;
}

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class FileIo : public testing::TempHome {};

TEST_F(FileIo, ReplaceWritesNewContentAndLeavesNoSibling) {
  const fs::path target = root() / "player.json";
  ASSERT_TRUE(replace_file_durably(target, "first", FileAccess::shared));
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(replace_file_durably(target, "second, longer", FileAccess::shared));
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(replace_file_durably(target, "", FileAccess::shared));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"player.json"}));
}

TEST_F(FileIo, OwnerOnlyFilesAreNotReadableByOthers) {
  const fs::path target = root() / "session.dpapi";
  ASSERT_TRUE(replace_file_durably(target, "secret", FileAccess::owner_only));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileIo, FailedRenameRemovesItsSiblingAndKeepsTheTarget) {
  // A non-empty directory in the target's place cannot be replaced by a file.
  const fs::path target = root() / "player.json";
  fs::create_directories(target / "inside");
  auto saved = replace_file_durably(target, "content", FileAccess::shared);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"player.json"}));
}

TEST_F(FileIo, MissingDirectoryIsReported) {
  auto saved = replace_file_durably(root() / "absent" / "player.json", "x", FileAccess::shared);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), platform::os_error_text(ENOENT));
}

TEST_F(FileIo, ConcurrentSavesNeverMixTheirContent) {
  const fs::path target = root() / "player.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.emplace_back(std::string(50000, c));
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (const auto& content : contents) {
    savers.emplace_back([&, content] {
      for (int i = 0; i < 20; ++i) {
        if (!replace_file_durably(target, content, FileAccess::shared)) ++failures;
      }
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = slurp(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"player.json"}));
}

TEST_F(FileIo, AKilledSaverLeavesTheOldOrTheNewContentWhole) {
  const fs::path target = root() / "player.json";
  const std::string old_content(200000, 'o');
  const std::string new_content(300000, 'n');
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(replace_file_durably(target, old_content, FileAccess::shared));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)replace_file_durably(target, new_content, FileAccess::shared);
        (void)replace_file_durably(target, old_content, FileAccess::shared);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = slurp(target);
    EXPECT_TRUE(now == old_content || now == new_content) << "size " << now.size();
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(FileIo, DataFoldersAreMadeForTheUserAloneWhateverTheUmask) {
  // Under umask 000 they were 0777: another local user could rename a folder inside them.
  const fs::path kept = root() / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
  const mode_t before = ::umask(0000);
  const auto made = create_directory_tree(kept / "a" / "b" / "c");
  const auto again = create_directory_tree(kept / "a" / "b" / "c");
  const auto relative_made = [&] {
    // A relative path is made from the current folder, as before.
    const fs::path here = fs::current_path();
    fs::current_path(kept);
    auto outcome = create_directory_tree("r/s");
    fs::current_path(here);
    return outcome;
  }();
  ::umask(before);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(relative_made) << relative_made.error();
  EXPECT_EQ(mode_of(kept), 0755u);  // existing folders are left as they are
  for (const char* folder : {"a", "a/b", "a/b/c", "r", "r/s"}) EXPECT_EQ(mode_of(kept / folder), 0700u) << folder;

  // Something else in the way, at the end or above it.
  std::ofstream(root() / "file") << "x";
  for (const fs::path& blocked : {root() / "file", root() / "file" / "sub"}) {
    const auto refused = create_directory_tree(blocked);
    ASSERT_FALSE(refused) << blocked;
    EXPECT_EQ(refused.error(), platform::os_error_text(ENOTDIR)) << blocked;
  }
}

// Under a umask that takes the owner's own bits, each new folder was opened for reading
// before its mode was set: an ordinary user was refused ("Permission denied") and kept a
// folder of mode 0300 (umask 0477) or 0000 (umask 0777), one more on each call. Root reads
// such a folder anyway: the calls run as an ordinary user.
TEST_F(FileIo, DataFoldersAreMadeForTheUserAloneUnderAUmaskThatTakesTheOwnersBits) {
  const ::tavrin::testing::TempDir place;  // where an ordinary user may write
  ::tavrin::testing::give_to_ordinary_user(place.path());
  const std::string went_wrong = ::tavrin::testing::as_ordinary_user([&] {
    std::string said;
    for (const auto& [mask, shown] : ::tavrin::testing::kOwnerBitsUmasks) {
      const fs::path top = place.path() / shown;
      ::umask(mask);
      for (const int call : {1, 2}) {
        const auto made = create_directory_tree(top / "a" / "b" / "c");
        if (!made) said += shown + ", call " + std::to_string(call) + ": " + made.error() + "\n";
      }
      ::umask(022);
      said += ::tavrin::testing::modes_unlike(
          shown, {{top, 0700}, {top / "a", 0700}, {top / "a" / "b", 0700}, {top / "a" / "b" / "c", 0700}});
    }
    return said;
  });
  EXPECT_EQ(went_wrong, "");
}

TEST_F(FileIo, ALinkPutInPlaceOfANewFolderIsRefusedNotFollowed) {
  // In a parent that others may write, a link put in place of a new folder before its
  // mode was set was followed: what it named became 0700, and the folders below were made
  // there.
  const fs::path shared = root() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path file = root() / "elsewhere.txt";
  std::ofstream(file) << "elsewhere";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const fs::path folder = root() / "elsewhere";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  for (const fs::path& named : {file, folder}) {
    const fs::path made = shared / "app";
    bool swapped = false;
    after_folder_made = [&](const char* name) {
      if (swapped || fs::path(name).filename() != "app") return;
      swapped = true;
      fs::rename(made, shared / "app.moved");
      fs::create_symlink(named, made);
    };
    const auto refused = create_directory_tree(made / "inner");
    after_folder_made = nullptr;
    ASSERT_TRUE(swapped) << named;
    ASSERT_FALSE(refused) << named;
    EXPECT_EQ(refused.error(), platform::os_error_text(ENOTDIR)) << named;
    EXPECT_EQ(mode_of(named), fs::is_directory(named) ? 0755u : 0644u) << named;
    EXPECT_EQ(mode_of(shared / "app.moved"), 0700u) << named;
    EXPECT_EQ(names_in(folder), std::set<std::string>{}) << named;
    EXPECT_EQ(slurp(file), "elsewhere") << named;
    fs::remove(made);
    fs::remove(shared / "app.moved");
  }
}

TEST(ReadAtMost, StopsAtTheLimitWhateverTheSourceHolds) {
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string big(20000, 'x');
  std::thread writer([&] {
    std::string_view rest = big;
    while (!rest.empty()) {
      ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[1]);
  });
  auto bytes = read_at_most(pipe_fds[0], 16385);
  ::close(pipe_fds[0]);  // the writer then fails with EPIPE and ends
  writer.join();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16385u);
}

TEST(ReadAtMost, ReturnsEverythingBelowTheLimit) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "abc", 3), 3);
  ::close(pipe_fds[1]);
  auto bytes = read_at_most(pipe_fds[0], 16385);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "abc");
}

}  // namespace
}  // namespace tavrin::storage
