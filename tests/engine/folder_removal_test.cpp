// Folder trees are removed whole: under a low open-file limit however deep they are (a
// failed installation's temporary folder, what an installation killed midway left, and
// the removal itself); while they change under the walk; with folders this user may not
// read; and never into another file system mounted inside, which stays and is said.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_extraction.h"
#include "engine/engine_ready.h"
#include "engine/engine_stand_in.h"
#include "engine/extraction_folder.h"
#include "engine/folder_removal.h"
#include "engine/folder_removal_seam.h"
#include "fixtures/file_modes.h"
#include "fixtures/temp_dir.h"
#include "fixtures/zip_writer.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using tavrin::testing::obey_file_modes;

// The user that owns another user's folders in the cases that run as root.
constexpr uid_t kNobody = 65534;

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

// Everything inside `top` by its path there, a folder's with a trailing "/"; links are not
// followed, and a mount point's content is listed.
std::vector<std::string> everything_in(const fs::path& top) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().lexically_relative(top).string();
    if (it->symlink_status().type() == fs::file_type::directory) name += '/';
    found.push_back(std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What `step` gives on a thread that obeys file modes, even as root.
template <class Step>
auto obeying_file_modes(Step step) {
  return std::async(std::launch::async, [&] {
           obey_file_modes();
           return step();
         }).get();
}

// Makes `paths` inside `top` (made too): a folder for a path that ends in "/", a link to
// `outside` for one that ends in "@", otherwise a file holding its own name.
void make_tree(const fs::path& top, const std::vector<std::string>& paths, const fs::path& outside) {
  fs::create_directories(top);
  for (const std::string& path : paths) {
    if (path.ends_with('/')) {
      fs::create_directories(top / path);
    } else if (path.ends_with('@')) {
      const fs::path link = top / path.substr(0, path.size() - 1);
      fs::create_directories(link.parent_path());
      fs::create_directory_symlink(outside, link);
    } else {
      fs::create_directories((top / path).parent_path());
      std::ofstream(top / path) << path;
    }
  }
}

// A tree to remove, in the folder `data`, beside a folder outside it with 11 files.
class TreeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(parent());
    refill_outside();
  }
  void TearDown() override {
    // What a failing case left goes all the same (another user's folders through root's
    // own rights).
    (void)remove_folder_tree(top());
    std::error_code ignored;
    fs::remove_all(top(), ignored);
  }
  fs::path parent() const { return dir_.path() / "data"; }
  fs::path top() const { return parent() / "tree"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  static std::vector<std::string> outside_files() {
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) names.push_back("o" + std::to_string(100 + i).substr(1));
    return names;
  }
  void refill_outside() const {
    fs::create_directories(outside());
    for (const std::string& name : outside_files()) std::ofstream(outside() / name) << name;
  }
  void make(const std::vector<std::string>& paths) const { make_tree(top(), paths, outside()); }
  // Every file of the outside folder is there as it was (what a case moved there aside).
  void expect_outside_kept(const std::string& what) const {
    for (const std::string& name : outside_files()) {
      EXPECT_TRUE(fs::exists(outside() / name) && testing::read_file(outside() / name) == name) << what << ": " << name;
    }
  }
  void expect_removed(const Result<void>& removed, const std::string& what) const {
    EXPECT_TRUE(removed) << what << ": " << (removed ? "" : removed.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(top()))) << what;
  }
  std::string left_behind(const std::string& what) const { return top().string() + " is left behind: " + what; }

 private:
  tavrin::testing::TempDir dir_;
};

#if TAVRIN_TEST_SEAMS
// The ways a folder's place is checked: climbing to the top (as in every tree an archive
// unpacks to), watching the folders for moves from the top down (as below 40 levels), and
// climbing because the system's watches have run out.
struct PlaceChecks {
  std::string what;
  removal_seam::Watch watch;
};
const PlaceChecks kPlaceChecks[] = {
    {"", {}},
    {", watched from the top down", {.climbed_levels = 0}},
    {", no folder watched", {.unwatched = true}},
};

// Every removal runs under `watch` for as long as this lives.
class WatchedRemovals {
 public:
  explicit WatchedRemovals(removal_seam::Watch watch) : watch_(std::move(watch)) {
    removal_seam::watch_removals(&watch_);
  }
  ~WatchedRemovals() { removal_seam::watch_removals(nullptr); }
  WatchedRemovals(const WatchedRemovals&) = delete;
  WatchedRemovals& operator=(const WatchedRemovals&) = delete;

 private:
  removal_seam::Watch watch_;
};
#endif

TEST_F(TreeRemoval, WhatChangesUnderTheWalkGoesAndTheWalkStaysInTheTree) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the changes run between two steps of the walk through the test seams";
#else
  struct Change {
    std::string what;
    std::vector<std::string> tree;
    // The folder (its path inside the tree) after whose first listing `step` runs.
    std::string at;
    std::function<void(const fs::path& top, const fs::path& outside)> step;
    bool types_unknown = false;
  };
  const Change changes[] = {
      {"a file written into a folder right after its listing", {"leaf/f", "other/g"}, "leaf",
       [](const fs::path& top, const fs::path&) { std::ofstream(top / "leaf" / "late") << "late"; }},
      {"folders made in a folder right after its listing", {"leaf/f"}, "leaf",
       [](const fs::path& top, const fs::path&) {
         fs::create_directories(top / "leaf" / "new" / "deeper");
         std::ofstream(top / "leaf" / "new" / "deeper" / "late") << "late";
       }},
      // Entered through the link, the outside folder was emptied.
      {"links to the outside folder in place of ten folders, after the top's listing",
       {"x0/f", "x1/f", "x2/f", "x3/f", "x4/f", "x5/f", "x6/f", "x7/f", "x8/f", "x9/f"}, "",
       [](const fs::path& top, const fs::path& outside) {
         for (int i = 0; i < 10; ++i) {
           const fs::path folder = top / ("x" + std::to_string(i));
           fs::remove_all(folder);
           fs::create_directory_symlink(outside, folder);
         }
       }},
      // Followed up through "..", the walk took the outside folder for the one it left.
      {"an emptied folder moved out of the tree before its removal", {"a/b/f", "a/c/g", "d/h"}, "a/b",
       [](const fs::path& top, const fs::path& outside) { fs::rename(top / "a" / "b", outside / "b"); }},
      {"every entry's type unknown, as some file systems give it",
       {"a/b/c/f", "a/g", "h", "link@", "a/link@", "empty/"}, "", nullptr, true},
  };
  for (const PlaceChecks& checks : kPlaceChecks) {
    for (const Change& change : changes) {
      const std::string what = change.what + checks.what;
      make(change.tree);
      bool changed = false;
      removal_seam::Watch watch = checks.watch;
      watch.after_listing = [&](const fs::path& inside) {
        if (changed || inside != change.at || !change.step) return;
        changed = true;
        change.step(top(), outside());
      };
      watch.types_unknown = change.types_unknown;
      const WatchedRemovals watched(std::move(watch));
      expect_removed(remove_folder_tree(top()), what);
      EXPECT_EQ(changed, bool(change.step)) << what;
      expect_outside_kept(what);
      TearDown();
      refill_outside();
    }
  }
#endif
}

// Every folder and file inside `top` that this thread may see, by its path there: a
// folder's with a trailing "/" and its mode, a file's with what it holds.
std::map<std::string, std::string> contents_of(const fs::path& top) {
  std::map<std::string, std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().lexically_relative(top).string();
    if (it->symlink_status().type() == fs::file_type::directory) {
      struct stat info {};
      ::lstat(it->path().c_str(), &info);
      char mode[16];
      std::snprintf(mode, sizeof mode, "mode %03o", info.st_mode & 07777);
      found[name + "/"] = mode;
    } else {
      found[name] = testing::read_file(it->path());
    }
  }
  return found;
}

TEST_F(TreeRemoval, AFolderMovedOutOfTheTreeWhileTheWalkIsInsideItIsLeftAsItIs) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the folders are moved between two steps of the walk through the test seams";
#else
  struct Move {
    std::string what;
    std::string at;  // right after the first listing of this folder (its path inside the tree)
    bool at_deletion;  // or right after the first file deleted in it
    std::string moved;  // this folder of the tree goes to the outside folder ("": the tree itself)
    bool written;       // and a new file is written into each of its folders (that may be written)
    std::optional<mode_t> inner_mode = std::nullopt;  // of the folders in the moved one
    bool obeying = false;                              // the removal obeys file modes, even as root
  };
  // Deeper than the checks climb by default (40 levels): every level above is watched from
  // there on, once found in the tree.
  std::string deep = "a/s1";
  for (int level = 0; level < 38; ++level) deep += "/d";
  const std::string last_climbed = deep;
  for (int level = 0; level < 10; ++level) deep += "/d";
  // Emptied at once, or on the way up, the moved folders lost what they held, and what was
  // written into them; folders closed to their owner were given the owner's rights.
  const Move moves[] = {
      {"a folder moved out right after its listing", "a", false, "a", true},
      {"a folder moved out right after the listing of a folder inside it", "a/s2", false, "a", true},
      {"a folder moved out right after the listing of an emptied folder inside it, nothing written", "a/s2",
       false, "a", false},
      {"a folder moved out while a folder inside it is emptied", "a/s2", true, "a", true},
      {"the removed folder itself moved away right after the listing of a folder inside it", "a", false, "", true},
      {"the removed folder itself moved away right after its listing, its folders of mode 500", "", false, "", true,
       0500},
      {"a folder two levels down moved out right after the listing of a folder inside it", "a/s1/t", false, "a/s1",
       true},
      {"a folder two levels down moved out right after the listing of a folder 50 levels deep", deep, false, "a/s1",
       true},
      {"a folder two levels down moved out right after the listing of a folder 40 levels deep", last_climbed, false,
       "a/s1", true},
      {"a folder moved out right after its listing, its folders of mode 500", "a", false, "a", true, 0500},
      {"a folder moved out right after its listing, its folders of mode 000 to a removal that obeys file modes", "a",
       false, "a", true, 0000, true},
  };
  const std::vector<std::string> tree = {"a/f",    "a/s1/g", "a/s1/t/u", "a/s1/t/v/", "a/s2/h", "a/s2/i",
                                         "a/s2/j", "a/s2/k", "b/m",      "b/c/n",     "p",         deep + "/q"};
  for (const PlaceChecks& checks : kPlaceChecks) {
    for (const Move& move : moves) {
      const std::string what = move.what + checks.what;
      make(tree);
      if (move.inner_mode) {
        for (const auto& entry : fs::directory_iterator(top() / move.moved)) {
          if (entry.is_directory()) {
            ASSERT_EQ(::chmod(entry.path().c_str(), *move.inner_mode), 0);
          }
        }
      }
      const fs::path destination = outside() / (move.moved.empty() ? fs::path("tree") : fs::path(move.moved).filename());
      // What the moved folder holds once moved, a new file in each of its folders included,
      // as the removing thread sees it.
      std::map<std::string, std::string> moved_out;
      const auto step = [&](const fs::path& inside) {
        if (!moved_out.empty() || inside != move.at) return;
        fs::rename(move.moved.empty() ? top() : top() / move.moved, destination);
        if (move.written) {
          for (const auto& entry :
               fs::recursive_directory_iterator(destination, fs::directory_options::skip_permission_denied)) {
            if (entry.is_directory()) std::ofstream(entry.path() / "new") << "new";
          }
          std::ofstream(destination / "new") << "new";
        }
        moved_out = contents_of(destination);
      };
      // The folders inside the moved one listed after the move (but for the end of the
      // listing under way when it came): none is entered any more.
      std::vector<std::string> listed_after;
      bool under_way = move.at_deletion;
      const std::string moved_prefix = move.moved.empty() ? "" : move.moved + "/";
      removal_seam::Watch watch = checks.watch;
      if (move.at_deletion) watch.after_deletion = [&](const fs::path& inside) { step(inside.parent_path()); };
      watch.after_listing = [&](const fs::path& inside) {
        if (moved_out.empty()) {
          if (!move.at_deletion) step(inside);
          return;
        }
        if (std::exchange(under_way, false) && inside == move.at) return;
        const std::string path = inside.string();
        if (move.moved.empty() || path == move.moved || path.starts_with(moved_prefix)) listed_after.push_back(path);
      };
      const WatchedRemovals watched(std::move(watch));
      if (move.obeying) {
        expect_removed(obeying_file_modes([&] { return remove_folder_tree(top()); }), what);
        EXPECT_EQ(obeying_file_modes([&] { return contents_of(destination); }), moved_out) << what;
      } else {
        expect_removed(remove_folder_tree(top()), what);
        EXPECT_EQ(contents_of(destination), moved_out) << what;
      }
      EXPECT_FALSE(moved_out.empty()) << what;
      EXPECT_EQ(listed_after, std::vector<std::string>{}) << what;
      expect_outside_kept(what);
      fs::remove_all(destination);
      TearDown();
    }
  }
#endif
}

TEST_F(TreeRemoval, FoldersThisUserMayNotReadEnterOrEmptyGoAllTheSame) {
  struct Locked {
    std::string what;
    mode_t mode;
    std::vector<std::string> folders;  // given `mode`, the innermost first
  };
  const std::vector<std::string> inner = {"m/locked/sub/deeper", "m/locked/sub", "m/locked"};
  const Locked cases[] = {
      {"mode 000", 0000, inner}, {"mode 100", 0100, inner}, {"mode 200", 0200, inner},
      {"mode 300", 0300, inner}, {"mode 400", 0400, inner}, {"mode 500", 0500, inner},
      {"mode 600", 0600, inner}, {"the removed folder itself, mode 000", 0000, {"m/locked", "m", ""}},
      {"the removed folder itself, mode 500", 0500, {""}},
  };
  for (const Locked& c : cases) {
    make({"a", "m/z", "m/locked/f", "m/locked/sub/g", "m/locked/sub/deeper/", "n/y@"});
    for (const std::string& folder : c.folders) ASSERT_EQ(::chmod((top() / folder).c_str(), c.mode), 0) << c.what;
    expect_removed(obeying_file_modes([&] { return remove_folder_tree(top()); }), c.what);
    expect_outside_kept(c.what);
    TearDown();
  }
}

TEST_F(TreeRemoval, AnotherUsersFolderStaysAndIsSaidWhileTheRestGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes another user's folder";
  struct Theirs {
    std::string what;
    mode_t mode;
    std::string left;
    std::vector<std::string> stays;
  };
  const Theirs cases[] = {
      {"closed to others", 0700, "m/theirs: Permission denied (os error 13)",
       {"m/", "m/theirs/", "m/theirs/f", "m/theirs/sub/"}},
      {"open to others' reading only", 0755, "m/theirs/f: Permission denied (os error 13)",
       {"m/", "m/theirs/", "m/theirs/f", "m/theirs/sub/"}},
  };
  for (const Theirs& c : cases) {
    make({"a", "m/z", "m/theirs/f", "m/theirs/sub/", "n/y", "n/o/"});
    for (const char* path : {"m/theirs/sub", "m/theirs/f", "m/theirs"})
      ASSERT_EQ(::chown((top() / path).c_str(), kNobody, kNobody), 0) << c.what;
    ASSERT_EQ(::chmod((top() / "m" / "theirs").c_str(), c.mode), 0);
    const auto removed = obeying_file_modes([&] { return remove_folder_tree(top()); });
    ASSERT_FALSE(removed) << c.what;
    EXPECT_EQ(removed.error(), left_behind(c.left)) << c.what;
    EXPECT_EQ(everything_in(top()), c.stays) << c.what;
    struct stat info {};
    ASSERT_EQ(::stat((top() / "m" / "theirs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what << ": another user's folder keeps its mode";
    TearDown();
  }
}

// What `step` gives on a thread without root's way past file modes (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), which still may change the mode of another user's file
// (CAP_FOWNER): only the removal's own owner checks keep that folder's mode.
template <class Step>
auto without_way_past_file_modes(Step step) {
  return std::async(std::launch::async, [&] {
           __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
           __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
           EXPECT_EQ(::syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
           for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
             data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
           EXPECT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
           return step();
         }).get();
}

TEST_F(TreeRemoval, AnotherUsersFolderKeepsItsModeAndOwnerWhereRootCouldChangeThem) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the folder is looked at between two steps of the walk through the test seams";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes another user's folder";
  struct Theirs {
    std::string what;
    mode_t mode;
    bool past_file_modes;  // root's way past file modes kept: it lists and empties the folder
    std::string left;      // "": everything goes
    std::vector<std::string> stays;
  };
  const std::vector<std::string> closed = {"m/", "m/theirs/", "m/theirs/f", "m/theirs/sub/", "m/theirs/sub/g"};
  const Theirs cases[] = {
      {"mode 500, to root", 0500, true, "", {}},
      {"mode 000, to root", 0000, true, "", {}},
      {"mode 500, to root without its way past file modes", 0500, false, "m/theirs: Permission denied (os error 13)",
       closed},
      {"mode 000, to root without its way past file modes", 0000, false, "m/theirs: Permission denied (os error 13)",
       closed},
  };
  const auto mode_and_owner = [](mode_t mode, uid_t owner) {
    char text[48];
    std::snprintf(text, sizeof text, "mode %03o, owner %u", mode & 07777, static_cast<unsigned>(owner));
    return std::string(text);
  };
  for (const Theirs& c : cases) {
    make({"a", "m/z", "m/theirs/f", "m/theirs/sub/g", "n/y"});
    for (const char* path : {"m/theirs/sub/g", "m/theirs/sub", "m/theirs/f", "m/theirs"}) {
      if (::chown((top() / path).c_str(), kNobody, kNobody) != 0)
        GTEST_SKIP() << "chown to uid " << kNobody << " is refused here: " << std::strerror(errno);
    }
    ASSERT_EQ(::chmod((top() / "m" / "theirs").c_str(), c.mode), 0) << c.what;
    // The folder's mode and owner after every step of the walk while it is there.
    const std::string made = mode_and_owner(c.mode, kNobody);
    std::set<std::string> seen;
    const auto look = [&](const fs::path&) {
      struct stat info {};
      if (::lstat((top() / "m" / "theirs").c_str(), &info) == 0) seen.insert(mode_and_owner(info.st_mode, info.st_uid));
    };
    const WatchedRemovals watched({look, look});
    const auto remove = [&] { return remove_folder_tree(top()); };
    const auto removed = c.past_file_modes ? remove() : without_way_past_file_modes(remove);
    look({});
    EXPECT_EQ(seen, std::set<std::string>{made}) << c.what;
    if (c.left.empty()) {
      expect_removed(removed, c.what);
    } else {
      ASSERT_FALSE(removed) << c.what;
      EXPECT_EQ(removed.error(), left_behind(c.left)) << c.what;
      EXPECT_EQ(everything_in(top()), c.stays) << c.what;
    }
    TearDown();
  }
#endif
}

// Runs `step` in a child process with a mount namespace of its own (in a user namespace of
// its own where it is not root), whose mounts end with it. Gives what `step` gave, or
// "unable: " and why when no such namespace can be had here.
std::string in_own_mount_namespace(const std::function<std::string()>& step) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("unable: pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    auto enter = []() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) {
        const std::string uid = std::to_string(::geteuid());
        const std::string gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
          return std::string("unable: unshare of a user and a mount namespace: ") + std::strerror(errno);
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
      }
      // Nothing mounted here reaches the test's own namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("unable: making the mounts private: ") + std::strerror(errno);
      return {};
    };
    std::string text = enter();
    if (text.empty()) text = step();
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(1);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed: " + text;
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(TreeRemoval, AnotherFileSystemMountedInsideIsNeitherEnteredNorEmptiedAndIsSaid) {
  enum class Kind { outside_folder, tmpfs, outside_file };
  struct Mounted {
    std::string what;
    std::vector<std::string> tree;
    std::string at;  // the mount point inside the tree; "": the removed folder itself
    Kind kind;
    std::string left;
    std::vector<std::string> stays;  // in the tree afterwards, the mount's content included
  };
  std::vector<std::string> bound_outside = {"x/", "x/bind/"};
  for (const std::string& name : outside_files()) bound_outside.push_back("x/bind/" + name);
  const std::vector<std::string> tmpfs_files = {"t1", "t2/", "t2/u"};
  // Every file of the outside folder was deleted through the bind mount, and the
  // tmpfs emptied, before the removal failed on the mount point.
  const Mounted cases[] = {
      {"a bind mount of the outside folder, of the same disk", {"a", "x/g", "x/bind/", "x/y/h", "z/"}, "x/bind",
       Kind::outside_folder, "x/bind: " + std::string(kMountedHereReason), bound_outside},
      {"a tmpfs", {"a", "x/g", "x/tmp/", "x/y/h", "z/"}, "x/tmp", Kind::tmpfs,
       "x/tmp: " + std::string(kMountedHereReason), {"x/", "x/tmp/", "x/tmp/t1", "x/tmp/t2/", "x/tmp/t2/u"}},
      {"a bind mount of an outside file", {"a", "x/file", "x/y/h", "z/"}, "x/file", Kind::outside_file,
       "x/file: " + platform::os_error_text(EBUSY), {"x/", "x/file"}},
      {"a tmpfs on the removed folder itself", {"a", "x/g"}, "", Kind::tmpfs, std::string(kMountedHereReason),
       tmpfs_files},
  };
  for (const Mounted& c : cases) {
    make(c.tree);
    const std::string report = in_own_mount_namespace([&]() -> std::string {
      const fs::path target = top() / c.at;
      int mounted = -1;
      switch (c.kind) {
        case Kind::outside_folder:
          mounted = ::mount(outside().c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
          break;
        case Kind::outside_file:
          mounted = ::mount((outside() / "o00").c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
          break;
        case Kind::tmpfs:
          mounted = ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m,mode=0700");
          if (mounted == 0) make_tree(target, tmpfs_files, outside());
          break;
      }
      if (mounted != 0) return "unable: mount at " + target.string() + ": " + std::strerror(errno);
      const auto removed = remove_folder_tree(top());
      return (removed ? std::string("removed") : removed.error()) + "\n" + joined(everything_in(top()));
    });
    if (report.starts_with("unable: ")) GTEST_SKIP() << report;
    EXPECT_EQ(report, left_behind(c.left) + "\n" + joined(c.stays)) << c.what;
    expect_outside_kept(c.what);
    TearDown();
  }
}

// What installations leave of their temporary folders, and what the next one does with it.
using InstallationLeftovers = TreeRemoval;

const std::string kEngineArchive =
    tavrin::testing::make_zip({{"Moonlight.exe", "#!/bin/sh\nexit 0\n"}, {"portable.dat", "", false}});

TEST_F(InstallationLeftovers, FoldersThisUserMayNotReadGoAtTheNextInstallation) {
  // A leftover holding a folder of mode 000 survived install after install.
  const fs::path leftover = parent() / ".tmpABCDEF";
  make_tree(leftover, {"contents/locked/f", "contents/locked/sub/g", "contents/other/h"}, outside());
  for (const char* folder : {"contents/locked/sub", "contents/locked"})
    ASSERT_EQ(::chmod((leftover / folder).c_str(), 0), 0);
  const fs::path engine_dir = parent() / "Moonlight-6.2.0";
  const auto installed =
      obeying_file_modes([&] { return extract_engine_archive(engine_dir, kEngineArchive, std::string(64, 'a')); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});
}

TEST_F(InstallationLeftovers, OneThatCannotGoFailsNoInstallationAndTheNextTriesAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes another user's folder";
  const fs::path leftover = parent() / ".tmpABCDEF";
  make_tree(leftover, {"contents/theirs/f", "contents/other/h"}, outside());
  ASSERT_EQ(::chown((leftover / "contents" / "theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((leftover / "contents" / "theirs").c_str(), 0700), 0);
  const fs::path engine_dir = parent() / "Moonlight-6.2.0";
  auto install = [&] {
    return obeying_file_modes([&] { return extract_engine_archive(engine_dir, kEngineArchive, std::string(64, 'a')); });
  };
  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(listing(parent()), (std::vector<std::string>{".tmpABCDEF", "Moonlight-6.2.0"}));
  EXPECT_EQ(everything_in(leftover), (std::vector<std::string>{"contents/", "contents/theirs/", "contents/theirs/f"}));

  // Once the folder can go, the next installation removes it.
  ASSERT_EQ(::chown((leftover / "contents" / "theirs").c_str(), ::geteuid(), ::getegid()), 0);
  fs::remove_all(engine_dir);
  const auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});
}

TEST_F(InstallationLeftovers, AFailedInstallationSaysWhatItLeavesBehind) {
#if !TAVRIN_TEST_SEAMS
  GTEST_SKIP() << "the data folder is closed between two steps of the removal through the test seams";
#else
  struct Failure {
    std::string what;
    std::string archive;
    std::string message;  // the failure's own
    std::string joint;    // between it and what is left behind
  };
  const Failure failures[] = {
      {"an archive without portable.dat", tavrin::testing::make_zip({{"Moonlight.exe", "x"}}),
       std::string(kMissingEngineFilesMessage), " "},
      {"an engine folder in the way", kEngineArchive, platform::os_error_text(EEXIST), "; "},
  };
  const fs::path engine_dir = parent() / "Moonlight-6.2.0";
  for (const Failure& failure : failures) {
    // One leftover at a time: the sweep of the one before would take the watch's turn.
    for (const std::string& name : listing(parent())) fs::remove_all(parent() / name);
    if (failure.message == platform::os_error_text(EEXIST)) fs::create_directories(engine_dir);
    // Once its temporary folder is listed for its removal, the data folder takes no more
    // changes: the emptied folder stays.
    bool closed = false;
    const WatchedRemovals watched({[&](const fs::path& inside) {
      if (closed || !inside.empty()) return;
      closed = true;
      ::chmod(parent().c_str(), 0500);
    }});
    const auto failed = obeying_file_modes(
        [&] { return extract_engine_archive(engine_dir, failure.archive, std::string(64, 'a')); });
    ASSERT_EQ(::chmod(parent().c_str(), 0700), 0);
    ASSERT_TRUE(closed) << failure.what;
    ASSERT_FALSE(failed) << failure.what;
    fs::remove_all(engine_dir);
    const auto left = listing(parent());
    ASSERT_EQ(left.size(), 1u) << failure.what;
    EXPECT_TRUE(left[0].starts_with(".tmp")) << failure.what << ": " << left[0];
    EXPECT_EQ(failed.error(), failure.message + failure.joint + (parent() / left[0]).string() +
                                  " is left behind: " + platform::os_error_text(EACCES))
        << failure.what;
  }

  // The next installation takes it away.
  const auto installed =
      obeying_file_modes([&] { return extract_engine_archive(engine_dir, kEngineArchive, std::string(64, 'a')); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(listing(parent()), std::vector<std::string>{"Moonlight-6.2.0"});
#endif
}

}  // namespace
}  // namespace tavrin::engine
