/*
 * Drives the player commands (player_status, set_preferences, import_seat) through the StorageTest
 * fixture, which supplies a data directory, the player and host app roles and a runtime state
 * holding player_lock, stream and tunnel. A status poll reads the player file without creating it,
 * reports whether the engine folder holds its files, and clears a stream recorded as ended,
 * releasing its tunnel only when the tunnel slot's lock is free and only after the player file was
 * read. Errors are compared as exact strings, so each expected text here must match the commands
 * word for word.
 */
#include "storage/player_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/writers.h"
#include "storage/player_file.h"
#include "storage/seat_files.h"
#include "storage/storage_fixture.h"
#include "storage/stream_helpers.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

// Compared with EXPECT_EQ, so any change to the commands' texts must be mirrored in these three
// constants.
constexpr const char* kWrongRole = "This action is unavailable in this application.";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// The refused-preferences test sends bitrate 30000, above the 25000 the replace test accepts,
// which makes this the text for an out-of-range bitrate.
constexpr const char* kBadPreferences = "Choose a supported resolution and a bitrate between 5 and 25 Mbps.";

class PlayerCommands : public testing::StorageTest {
 protected:
  // A folder named after the engine version inside the data directory: the status test writes
  // three files here and expects engineReady true, and with no folder the default status says
  // false.
  fs::path engine_dir() const { return data_dir() / "Moonlight-6.2.0"; }

  // Locks the stream slot. If the lock is refused (a poisoned lock) the EXPECT records a failure
  // and the function returns false instead of reading the slot.
  bool active_stream_recorded() {
    auto slot = state.stream.lock();
    EXPECT_TRUE(slot);
    return slot && (*slot)->has_value();
  }
};

TEST_F(PlayerCommands, StatusWithoutAnyFileShowsTheDefaults) {
  auto status = player_status(player_app, state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(records::serialize_player_status(*status),
            "{\"seat\":null,\"preferences\":{\"resolution\":\"1366x768\",\"bitrate\":20000,\"stats\":false,"
            "\"controllers\":true,\"limitFps\":false,\"windowed\":false},\"favorites\":[],\"recentGames\":[],"
            "\"engineReady\":false,\"activeGame\":null}");
  // A status poll must not save: with no player file, the data directory is still absent
  // afterwards.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(PlayerCommands, StatusReportsTheStoredStateAndTheEngine) {
  records::Player player = default_player();
  player.seat = testing::valid_seat();
  player.favorites = {"B"};
  player.recentGames = {"A", "B"};
  ASSERT_TRUE(save_player(player_app, player));
  // These three names together make engineReady true; the test does not show which of them is
  // required on its own.
  for (const char* name : {"Moonlight.exe", "portable.dat", ".verified-archive"}) write_text(engine_dir() / name, "x");

  auto status = player_status(player_app, state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->seat, player.seat);
  EXPECT_EQ(status->preferences, player.preferences);
  EXPECT_EQ(status->favorites, player.favorites);
  EXPECT_EQ(status->recentGames, player.recentGames);
  EXPECT_TRUE(status->engineReady);
  EXPECT_EQ(status->activeGame, std::nullopt);
}

TEST_F(PlayerCommands, StatusShowsTheRunningGame) {
  testing::start_stream(state, "A");
  auto status = player_status(player_app, state);
  // The stream is stopped before the assertions so that an early return from ASSERT_TRUE cannot
  // leave it running for later tests.
  testing::stop_stream(state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->activeGame, "A");
}

// An ended stream is cleared by the poll that sees it: activeGame reads null, the slot is emptied
// and the open tunnel is dropped, once.
TEST_F(PlayerCommands, AStreamSeenEndingReleasesItsTunnelOnce) {
  auto dropped = testing::open_fake_tunnel(state);
  testing::record_ended_stream(state, "A");
  auto status = player_status(player_app, state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->activeGame, std::nullopt);
  EXPECT_FALSE(active_stream_recorded());
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(testing::tunnel_slot_empty(state));

  // The next poll finds no stream and leaves a tunnel opened since then alone.
  auto again_dropped = testing::open_fake_tunnel(state);
  ASSERT_TRUE(player_status(player_app, state));
  EXPECT_FALSE(*again_dropped);
}

TEST_F(PlayerCommands, ABusyTunnelSlotIsLeftAloneAndNotRetried) {
  auto dropped = testing::open_fake_tunnel(state);
  testing::record_ended_stream(state, "A");
  {
    // Holding the tunnel lock makes the poll's attempt to take it fail; the poll still answers and
    // still forgets the ended stream, but does not wait and does not drop the tunnel.
    auto held = state.tunnel.try_lock();  // a seat check setting the tunnel up
    ASSERT_TRUE(held);
    auto status = player_status(player_app, state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->activeGame, std::nullopt);
    EXPECT_FALSE(*dropped);
  }
  EXPECT_FALSE(active_stream_recorded());
  ASSERT_TRUE(player_status(player_app, state));
  // With the stream record gone, the later poll has no reason to retry, so the tunnel stays open
  // and its slot stays filled.
  EXPECT_FALSE(*dropped);
  EXPECT_FALSE(testing::tunnel_slot_empty(state));
}

// A player file that cannot be parsed fails the poll before the ended stream is handled: the
// record and the tunnel both survive, and the next successful poll does the cleanup.
TEST_F(PlayerCommands, AnUnreadableStateLeavesTheEndedStreamForALaterPoll) {
  auto dropped = testing::open_fake_tunnel(state);
  testing::record_ended_stream(state, "A");
  write_text(player_file(), "");
  auto status = player_status(player_app, state);
  ASSERT_FALSE(status);
  // Only the start of the parser's message is compared; rfind at position 0 returns 0 exactly when
  // the error begins with that text.
  EXPECT_EQ(status.error().rfind("EOF while parsing a value at line 1 column ", 0), 0u) << status.error();
  EXPECT_TRUE(active_stream_recorded());
  EXPECT_FALSE(*dropped);

  fs::remove(player_file());
  ASSERT_TRUE(player_status(player_app, state));
  EXPECT_FALSE(active_stream_recorded());
  EXPECT_TRUE(*dropped);
}

// Each lock is poisoned in its own fresh runtime, so each block shows one lock alone is enough to
// refuse, and no player file is written.
TEST_F(PlayerCommands, PoisonedLocksRefuse) {
  {
    runtime::Runtime fresh;
    testing::poison(fresh.player_lock);
    auto status = player_status(player_app, fresh);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kPoisoned);
    auto set = set_preferences(player_app, fresh, default_player().preferences);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), kPoisoned);
  }
  {
    runtime::Runtime fresh;
    testing::poison(fresh.stream);
    auto status = player_status(player_app, fresh);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kPoisoned);
  }
  EXPECT_FALSE(fs::exists(player_file()));
}

TEST_F(PlayerCommands, WhatIsNoPlayerFileGetsAnAnswerAndLaterCommandsStillRun) {
  fs::create_directories(data_dir());
  // A FIFO under the player file's name: opening it for reading blocks until a writer appears.
  ASSERT_EQ(::mkfifo(player_file().c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    // The second callback opens the writing end, freeing a reader blocked in open; the poll must
    // still answer, and the second round shows a first refusal leaves nothing behind that blocks
    // the next call.
    auto status = testing::answered_in_time([&] { return player_status(player_app, state); },
                                            [&] { testing::open_the_writing_end(player_file()); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), player_file_unusable);
  }
  auto set = set_preferences(player_app, state, default_player().preferences);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), player_file_unusable);
  fs::remove(player_file());

  // An endless source under the name.
  fs::create_symlink("/dev/zero", player_file());
  auto endless = player_status(player_app, state);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), player_file_unusable);
  fs::remove(player_file());

  // Neither refusal may poison the lock, otherwise the commands below would fail with kPoisoned.
  EXPECT_FALSE(state.player_lock.is_poisoned());
  ASSERT_TRUE(set_preferences(player_app, state, default_player().preferences));
  EXPECT_TRUE(player_status(player_app, state));
}

TEST_F(PlayerCommands, SetPreferencesReplacesThemWhole) {
  records::Player player = default_player();
  player.favorites = {"A"};
  ASSERT_TRUE(save_player(player_app, player));
  // Fields in order: resolution, bitrate, then the booleans stats, controllers, limitFps and
  // windowed, matching the serialized default status.
  const records::Preferences chosen{"1920x1080", 25000, true, false, true, true};
  ASSERT_TRUE(set_preferences(player_app, state, chosen));
  auto loaded = load_player(player_app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->preferences, chosen);
  // Only the preferences are replaced; the favorites saved beforehand are kept.
  EXPECT_EQ(loaded->favorites, player.favorites);
}

TEST_F(PlayerCommands, RefusedPreferencesTouchNoFile) {
  // Validation runs before any file is touched: no player file is created.
  auto set = set_preferences(player_app, state, {"1366x768", 30000, false, true, false, false});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kBadPreferences);
  EXPECT_FALSE(fs::exists(player_file()));

  write_text(player_file(), "not json");
  auto on_broken = set_preferences(player_app, state, default_player().preferences);
  ASSERT_FALSE(on_broken);
  // On a file that cannot be parsed the change fails and the broken content is left byte for byte.
  EXPECT_EQ(slurp(player_file()), "not json");
}

TEST_F(PlayerCommands, TheHostBuildRefusesBeforeAnything) {
  // The lock is poisoned and the preferences are invalid, yet the error is the role refusal, so
  // the role check runs first.
  testing::poison(state.player_lock);
  auto status = player_status(host_app, state);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kWrongRole);
  auto set = set_preferences(host_app, state, {"bad", 0, false, false, false, false});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kWrongRole);
}

// Nine threads in all: 60 status polls, 60 preference changes and 30 seat imports. The state stays
// whole when every call succeeds, the seat and one of the two preference sets survive, and no
// sibling file is left.
TEST_F(PlayerCommands, CommandsAtOnceKeepTheStateWhole) {
  // Status polls, preference changes and seat imports from several threads at once, as the
  // dispatcher thread and the runtime's workers would run them.
  const std::string seat_path = (root() / "seat.tavrin-seat").string();
  write_text(seat_path, records::json_write_seat_pretty(testing::valid_seat()));
  const records::Preferences a{"1920x1080", 10000, false, true, false, false};
  const records::Preferences b{"1280x720", 15000, true, false, true, true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!player_status(player_app, state)) ++failures;
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Alternates per thread: for t = 0 the first call sends b, for t = 1 it sends a, so both
        // sets are written at the same time.
        if (!set_preferences(player_app, state, (i + t) % 2 ? a : b)) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!import_seat(player_app, state, seat_path)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = load_player(player_app);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->seat, testing::valid_seat());
  EXPECT_TRUE(loaded->preferences == a || loaded->preferences == b);
  // Only player.json remains, so no temporary file from any concurrent save is left.
  EXPECT_EQ(testing::names_in(data_dir()), (std::set<std::string>{"player.json"}));
}

}  // namespace
}  // namespace tavrin::storage
