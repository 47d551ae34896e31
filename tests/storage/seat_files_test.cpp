/*
 * Tests export_seat and import_seat through StorageTest's player and host applications, which
 * share one runtime state. Export belongs to the host and writes json_write_seat_pretty output to
 * a new .tavrin-seat file. Import belongs to the player. It reads the file under the same
 * 16384-byte limit, parses and checks the seat, trims favourites and recent games to the seat's
 * games, and saves the player file. The refusal tests also check that nothing is left on disk. The
 * last three tests show that import depends on the state of the stream slot.
 */
#include "storage/seat_files.h"

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "records/readers.h"
#include "records/writers.h"
#include "storage/player_commands.h"
#include "storage/player_file.h"
#include "storage/storage_fixture.h"
#include "storage/stream_helpers.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::valid_seat;
using testing::write_text;

// The role refusal is the same in both directions: the player exporting, or the host importing.
constexpr const char* kWrongRole = "This action is unavailable in this application.";
// Import reports oversize and non-regular files with read_seat_file's own message.
constexpr const char* kTooLarge = "This seat file is too large or is not a regular file.";

class SeatFiles : public testing::StorageTest {
 protected:
  std::string seat_path(const std::string& name) const { return (root() / name).string(); }

  // Stores a player state with the given favourites and recent games.
  void store_player(std::set<std::string> favorites, std::vector<std::string> recent) {
    records::Player player = default_player();
    player.favorites = std::move(favorites);
    player.recentGames = std::move(recent);
    ASSERT_TRUE(save_player(player_app, player));
  }
};

TEST_F(SeatFiles, ExportWritesTheSeatInThePrettyLayout) {
  const std::string path = seat_path("living room.tavrin-seat");
  ASSERT_TRUE(export_seat(host_app, valid_seat(), path));
  EXPECT_EQ(slurp(path), records::json_write_seat_pretty(valid_seat()));
}

TEST_F(SeatFiles, ExportRefusals) {
  records::Seat bad_address = valid_seat();
  // The second row pairs this seat with a wrong extension yet expects the address message, which
  // shows the seat is checked before the name.
  bad_address.address = {10, 0, 0, 1};
  struct Case {
    const runtime::ApplicationHandle* app;
    records::Seat seat;
    std::string name;
    std::string message;
  };
  // Read top to bottom, the rows give the order of checks: role first, then seat validity, then
  // extension, then the filesystem error for a missing folder.
  const Case cases[] = {
      {&player_app, valid_seat(), "a.tavrin-seat", kWrongRole},
      {&host_app, bad_address, "a.json", "This desktop assignment has an invalid address."},
      {&host_app, valid_seat(), "a.json", "Save the seat file with the .tavrin-seat extension."},
      {&host_app, valid_seat(), ".tavrin-seat", "Save the seat file with the .tavrin-seat extension."},
      {&host_app, valid_seat(), "a.TAVRIN-SEAT", "Save the seat file with the .tavrin-seat extension."},
      {&host_app, valid_seat(), "missing/a.tavrin-seat", platform::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    auto exported = export_seat(*c.app, c.seat, seat_path(c.name));
    ASSERT_FALSE(exported) << c.name;
    EXPECT_EQ(exported.error(), c.message) << c.name;
    // A refusal must leave no file, including a partial one.
    EXPECT_FALSE(fs::exists(seat_path(c.name))) << c.name;
  }
}

TEST_F(SeatFiles, ExportNeverReplacesAFile) {
  const std::string path = seat_path("seat.tavrin-seat");
  write_text(path, "keep me");
  auto exported = export_seat(host_app, valid_seat(), path);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "That seat file already exists. Choose a new file name.");
  EXPECT_EQ(slurp(path), "keep me");
}

TEST_F(SeatFiles, AnExportedSeatImportsAsTheSameSeat) {
  const std::string path = seat_path("seat.tavrin-seat");
  ASSERT_TRUE(export_seat(host_app, valid_seat(), path));
  // import_seat takes the shared state, so player_status read through the same state reports the
  // imported seat.
  ASSERT_TRUE(import_seat(player_app, state, path));
  auto status = player_status(player_app, state);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->seat, valid_seat());
}

TEST_F(SeatFiles, ImportKeepsOnlyTheGamesTheNewSeatApproves) {
  // Favourites {B, C} and recent C, B, A meet a seat approving A and B. The expected result is
  // favourites {B} and recent B, A: C is dropped and the rest keep their order.
  store_player({"B", "C"}, {"C", "B", "A"});
  const std::string path = seat_path("seat.tavrin-seat");
  write_text(path, records::json_write_seat_pretty(valid_seat()));  // games A and B
  ASSERT_TRUE(import_seat(player_app, state, path));
  auto player = load_player(player_app);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->seat, valid_seat());
  EXPECT_EQ(player->favorites, (std::set<std::string>{"B"}));
  EXPECT_EQ(player->recentGames, (std::vector<std::string>{"B", "A"}));
}

TEST_F(SeatFiles, ImportAcceptsAFileOfExactlyTheLimit) {
  std::string text = records::json_write_seat_pretty(valid_seat());
  // Padding the pretty JSON with trailing spaces to exactly 16384 bytes still imports, so the
  // reader accepts trailing whitespace and the limit is inclusive.
  text.resize(16384, ' ');
  write_text(seat_path("full.tavrin-seat"), text);
  EXPECT_TRUE(import_seat(player_app, state, seat_path("full.tavrin-seat")));
}

TEST_F(SeatFiles, ImportRefusals) {
  std::string over = records::json_write_seat_pretty(valid_seat());
  // One byte more than the import limit, refused before the JSON is parsed.
  over.resize(16385, ' ');
  write_text(seat_path("over.tavrin-seat"), over);
  fs::create_directories(seat_path("folder.tavrin-seat"));
  const std::string notes = "{\n  \"format\": 1,\n  \"notes\": \"x\"\n}";
  write_text(seat_path("notes.tavrin-seat"), notes);
  records::Seat no_games = valid_seat();
  no_games.games.clear();
  // Both games and the desktop are cleared, since the refusal is for a seat with neither.
  no_games.desktop.reset();
  write_text(seat_path("empty.tavrin-seat"), records::json_write_seat_pretty(no_games));
  write_text(seat_path("seat.json"), records::json_write_seat_pretty(valid_seat()));
  write_text(seat_path(".tavrin-seat"), records::json_write_seat_pretty(valid_seat()));
  write_text(seat_path("seat.TAVRIN-SEAT"), records::json_write_seat_pretty(valid_seat()));
  // This file is valid, so in the first row only the host's role can cause the refusal.
  write_text(seat_path("host.tavrin-seat"), records::json_write_seat_pretty(valid_seat()));

  struct Case {
    const runtime::ApplicationHandle* app;
    std::string name;
    std::string message;
  };
  // Import's extension message differs from export's. The parse error is passed through exactly as
  // json_read_seat gives it.
  const Case cases[] = {
      {&host_app, "host.tavrin-seat", kWrongRole},
      {&player_app, "seat.json", "Select a Tavrin seat file."},
      {&player_app, ".tavrin-seat", "Select a Tavrin seat file."},
      {&player_app, "seat.TAVRIN-SEAT", "Select a Tavrin seat file."},
      {&player_app, "missing.tavrin-seat", platform::os_error_text(ENOENT)},
      {&player_app, "over.tavrin-seat", kTooLarge},
      {&player_app, "folder.tavrin-seat", kTooLarge},
      {&player_app, "notes.tavrin-seat", records::json_read_seat(notes).error()},
      {&player_app, "empty.tavrin-seat", "The assigned seat has no approved desktop or games."},
  };
  for (const auto& c : cases) {
    auto imported = import_seat(*c.app, state, seat_path(c.name));
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.error(), c.message) << c.name;
  }
  // Pins the start of that parse message, so the notes row is known to compare against a real
  // unknown-field error.
  EXPECT_EQ(records::json_read_seat(notes).error().rfind("unknown field `notes`, expected one of", 0), 0u);
  // No refusal may create the player file.
  EXPECT_FALSE(fs::exists(player_file()));
}

TEST_F(SeatFiles, ImportIsRefusedWhileAStreamRuns) {
  store_player({"C"}, {"C"});
  const std::string before = slurp(player_file());
  write_text(seat_path("seat.tavrin-seat"), records::json_write_seat_pretty(valid_seat()));
  testing::start_stream(state, "C");
  auto imported = import_seat(player_app, state, seat_path("seat.tavrin-seat"));
  // The stream is stopped before the assertions, so the sleeping process is ended even when an
  // ASSERT returns early.
  testing::stop_stream(state);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "Disconnect the current stream before switching seats.");
  // The player file must be byte-for-byte what it was before the refused import.
  EXPECT_EQ(slurp(player_file()), before);
}

TEST_F(SeatFiles, ImportClearsAnEndedStreamAndLeavesTheTunnel) {
  write_text(seat_path("seat.tavrin-seat"), records::json_write_seat_pretty(valid_seat()));
  auto dropped = testing::open_fake_tunnel(state);
  testing::record_ended_stream(state, "A");
  ASSERT_TRUE(import_seat(player_app, state, seat_path("seat.tavrin-seat")));
  {
    auto slot = state.stream.lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE((*slot)->has_value());
  }
  // Clearing an ended stream must not drop the open tunnel.
  EXPECT_FALSE(*dropped);
}

TEST_F(SeatFiles, ImportUnderAPoisonedLockChangesNothing) {
  write_text(seat_path("seat.tavrin-seat"), records::json_write_seat_pretty(valid_seat()));
  testing::poison(state.stream);
  auto imported = import_seat(player_app, state, seat_path("seat.tavrin-seat"));
  ASSERT_FALSE(imported);
  // The lock's poison message reaches the caller, and no player file is written, so import checks
  // the stream slot before saving.
  EXPECT_EQ(imported.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(fs::exists(player_file()));
}

}  // namespace
}  // namespace tavrin::storage
