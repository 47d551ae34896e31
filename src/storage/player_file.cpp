/*
 * Locates, loads and saves player.json. player_path joins the data directory to the fixed name.
 * load_player reads the file within the size limit and falls back to default_player when nothing
 * is there. save_player writes the pretty JSON through the durable replacement.
 */
#include "storage/player_file.h"

#include "records/readers.h"
#include "records/writers.h"
#include "storage/file_io.h"

namespace tavrin::storage {
namespace {

Result<std::filesystem::path> player_path(const runtime::ApplicationHandle& app) {
  auto dir = runtime::resolve_app_data_dir(app);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "player.json";
}

}  // namespace

records::Player default_player() {
  records::Player player;
  player.preferences = records::Preferences{
      .resolution = "1366x768",
      .bitrate = 20000,
      .stats = false,
      .controllers = true,
      .limitFps = false,
      .windowed = false,
  };
  return player;
}

Result<records::Player> load_player(const runtime::ApplicationHandle& app) {
  auto path = player_path(app);
  if (!path) return fail(std::move(path).error());
  auto bytes = read_store_file(*path, player_file_size_limit, player_file_unusable);
  if (!bytes) return fail(std::move(bytes).error());
  // An empty optional means nothing is at the name; a present one holds the bytes to parse.
  if (!*bytes) return default_player();
  return records::json_read_player(**bytes);
}

Result<void> save_player(const runtime::ApplicationHandle& app, const records::Player& player) {
  auto path = player_path(app);
  if (!path) return fail(std::move(path).error());
  // The directory is made first because the first save on a PC finds none.
  if (auto made = create_directory_tree(path->parent_path()); !made) return made;
  remove_stale_siblings(*path);
  // The shared access differs from the owner-only access used for the session file.
  return replace_file_durably(*path, records::json_write_player_pretty(player), FileAccess::shared);
}

}  // namespace tavrin::storage
