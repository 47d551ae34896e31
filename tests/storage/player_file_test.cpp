/*
 * Tests load_player, save_player and change_player against player.json in the fixture's data
 * directory. Loading a missing file gives the defaults and creates nothing, while saving makes the
 * directory and writes pretty JSON, leaving no temporary file. A save also removes sibling files
 * named player.<pid>-<n>.next whose process no longer runs, keeping every other name.
 * change_player runs each change under state.player_lock, saves only when the callback succeeds,
 * and refuses without running the callback when that lock is poisoned.
 */
#include "storage/player_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "records/readers.h"
#include "storage/player_state.h"
#include "storage/storage_fixture.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::leave_a_sibling_and_die;
using testing::names_in;
using testing::slurp;
using testing::write_text;

class PlayerFile : public testing::StorageTest {};

TEST_F(PlayerFile, MissingFileGivesTheDefaultsAndCreatesNothing) {
  auto player = load_player(player_app);
  ASSERT_TRUE(player);
  EXPECT_EQ(*player, default_player());
  EXPECT_FALSE(player->seat.has_value());
  // Defaults in field order: 1366x768, bitrate 20000, stats off, controllers on, limitFps off,
  // windowed off.
  EXPECT_EQ(player->preferences, (records::Preferences{"1366x768", 20000, false, true, false, false}));
  EXPECT_TRUE(player->favorites.empty());
  EXPECT_TRUE(player->recentGames.empty());
  // Loading is read-only: even the data directory is not made.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(PlayerFile, SaveWritesThePrettyLayoutIntoANewDirectory) {
  ASSERT_TRUE(save_player(player_app, default_player()));
  // Two-space indent, keys in declaration order, and no newline after the closing brace.
  EXPECT_EQ(slurp(player_file()),
            "{\n"
            "  \"seat\": null,\n"
            "  \"preferences\": {\n"
            "    \"resolution\": \"1366x768\",\n"
            "    \"bitrate\": 20000,\n"
            "    \"stats\": false,\n"
            "    \"controllers\": true,\n"
            "    \"limitFps\": false,\n"
            "    \"windowed\": false\n"
            "  },\n"
            "  \"favorites\": [],\n"
            "  \"recentGames\": []\n"
            "}");
  // The save left no temporary sibling beside the file.
  EXPECT_EQ(names_in(data_dir()), (std::set<std::string>{"player.json"}));
}

TEST_F(PlayerFile, SavedStateReadsBack) {
  records::Player player = default_player();
  player.seat = testing::valid_seat();
  player.favorites = {"B", "A"};
  // recentGames is a list kept with its order and its repeat, since the loaded player must equal
  // this one.
  player.recentGames = {"B", "A", "B"};
  ASSERT_TRUE(save_player(player_app, player));
  auto loaded = load_player(player_app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, player);
}

TEST_F(PlayerFile, UnreadableContentGivesTheReaderMessageAndStaysAsItIs) {
  // The empty text, an object lacking fields, an array and a truncated object are all refused by
  // the reader.
  const char* contents[] = {"", "{\"seat\": null}", "[1, 2]", "{\"preferences\": {"};
  for (const char* content : contents) {
    write_text(player_file(), content);
    auto player = load_player(player_app);
    ASSERT_FALSE(player) << content;
    // The error is exactly what the reader gives for the same text, and the file is not rewritten
    // or removed.
    EXPECT_EQ(player.error(), records::json_read_player(content).error());
    EXPECT_EQ(slurp(player_file()), content);
  }
  write_text(player_file(), "");
  auto empty = load_player(player_app);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("EOF while parsing a value at line 1 column ", 0), 0u) << empty.error();
}

TEST_F(PlayerFile, ReadFailuresGiveTheSystemText) {
  // A folder at the file's name gives the system's EISDIR text rather than a parser message.
  fs::create_directories(player_file());
  auto player = load_player(player_app);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error(), platform::os_error_text(EISDIR));
}

TEST_F(PlayerFile, OnlyARegularFileWithinTheSizeLimitIsRead) {
  fs::create_directories(data_dir());
  // At the limit the bytes reach the reader; one more and they are not read at all.
  write_text(player_file(), std::string(player_file_size_limit, ' '));
  auto at_limit = load_player(player_app);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().rfind("EOF while parsing a value at line 1 column ", 0), 0u) << at_limit.error();
  // One byte more and the file is refused as unusable without being parsed.
  fs::resize_file(player_file(), player_file_size_limit + 1);
  ASSERT_FALSE(load_player(player_app));
  EXPECT_EQ(load_player(player_app).error(), player_file_unusable);
  fs::remove(player_file());

  // /dev/null is not a regular file, so it is refused even though it reads as empty.
  fs::create_symlink("/dev/null", player_file());
  ASSERT_FALSE(load_player(player_app));
  EXPECT_EQ(load_player(player_app).error(), player_file_unusable);
  fs::remove(player_file());

  // A link to a regular file is read as that file.
  ASSERT_TRUE(save_player(player_app, default_player()));
  fs::rename(player_file(), root() / "elsewhere.json");
  // The name is a link to a regular file elsewhere, and it is read as that file.
  fs::create_symlink(root() / "elsewhere.json", player_file());
  auto linked = load_player(player_app);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, default_player());
}

TEST_F(PlayerFile, SavesRemoveTheSiblingsOfProcessesThatNoLongerRun) {
  fs::create_directories(data_dir());
  std::set<std::string> left;
  for (int n = 0; n < 10; ++n) {
    // Each call leaves a sibling named player.<pid>-<n>.next whose process has already exited;
    // these ten are what the save must remove.
    pid_t dead = leave_a_sibling_and_die(data_dir(), "player", n);
    ASSERT_GT(dead, 0);
    left.insert("player." + std::to_string(dead) + "-" + std::to_string(n) + ".next");
  }
  ASSERT_EQ(names_in(data_dir()), left);

  // Siblings of running processes (this one and another) stay, whatever their age, and so do
  // names of another shape.
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // Made in root() only to get the pid of a process that has ended; the names below use that pid
  // in shapes the cleanup must not match.
  const pid_t dead = leave_a_sibling_and_die(root(), "player", 99);
  // Kept: this process's pid, a running child's pid, no pid, no "-n" part, a non-numeric n, a
  // leading dash, a pid too long to be a number, and another stem.
  const std::set<std::string> kept = {
      "player." + std::to_string(::getpid()) + "-7.next",
      "player." + std::to_string(running) + "-0.next",
      "player.next",
      "player." + std::to_string(dead) + ".next",
      "player." + std::to_string(dead) + "-x.next",
      "player.-" + std::to_string(dead) + "-1.next",
      "player.99999999999999999999-1.next",
      "session." + std::to_string(dead) + "-1.next",
  };
  for (const std::string& name : kept) write_text(data_dir() / name, "kept");

  auto changed = change_player(player_app, state, [](records::Player& player) -> Result<void> {
    player.favorites.insert("A");
    return {};
  });
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(changed) << changed.error();

  std::set<std::string> expected = kept;
  expected.insert("player.json");
  EXPECT_EQ(names_in(data_dir()), expected);
  auto player = load_player(player_app);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->favorites, (std::set<std::string>{"A"}));
}

TEST_F(PlayerFile, ADataDirectoryThatCannotBeMadeGivesTheSystemText) {
  // A file at the data home's place makes creating the data directory fail with the system's
  // ENOTDIR text.
  write_text(data_home(), "a file where the folder should be");
  auto saved = save_player(player_app, default_player());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), platform::os_error_text(ENOTDIR));
}

class PlayerState : public testing::StorageTest {};

// Six threads × eight changes give 48 distinct favorites; any change lost to an overlapping read
// and save would leave fewer.
TEST_F(PlayerState, ChangesRunOneAtATimeSoNoneIsLost) {
  std::vector<std::thread> changers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    changers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto changed = change_player(player_app, state, [&](records::Player& player) -> Result<void> {
          player.favorites.insert("game " + std::to_string(t) + "-" + std::to_string(i));
          return {};
        });
        if (!changed) ++failures;
      }
    });
  }
  for (auto& changer : changers) changer.join();
  EXPECT_EQ(failures.load(), 0);
  auto player = load_player(player_app);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->favorites.size(), 48u);
}

TEST_F(PlayerState, AFailedChangeSavesNothing) {
  auto changed = change_player(player_app, state, [](records::Player& player) -> Result<void> {
    player.favorites.insert("X");
    // The callback changed the player before failing; nothing is saved, and its message is
    // returned as it stands.
    return fail("This game is not on your seat's approved list.");
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "This game is not on your seat's approved list.");
  EXPECT_FALSE(fs::exists(player_file()));
}

TEST_F(PlayerState, APoisonedLockRefusesWithoutTouchingTheFile) {
  // With a poisoned lock the callback never runs and no file is created.
  testing::poison(state.player_lock);
  bool ran = false;
  auto changed = change_player(player_app, state, [&](records::Player&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(player_file()));
}

}  // namespace
}  // namespace tavrin::storage
