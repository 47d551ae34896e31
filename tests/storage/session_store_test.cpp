/*
 * Tests load_session, save_session and delete_session. They store a sign-in token protected by the
 * platform's data protection helpers in session.dpapi, under the application's data directory,
 * with mode 0600. Loading when nothing is stored succeeds with an empty optional. A file that
 * cannot be unprotected, read or decoded gives an error and stays in place. Saves clear leftover
 * session.<pid>-<n>.next files whose process no longer runs, and concurrent saves leave exactly
 * one whole token with no leftover files.
 */
#include "storage/session_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "storage/storage_fixture.h"
#include "storage/temp_home.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

// The message for any bytes that fail to unprotect: a flipped bit, another key, or plain filler at
// the size limit.
constexpr const char* kCannotOpen = "Windows could not open your Tavrin credentials.";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SessionStore : public testing::TempHome {
 protected:
  // The app gets a Runtime of its own; the tests only use it for its id, which names the data
  // directory.
  runtime::ApplicationHandle app{{"app.tavrin.player"}, std::make_shared<runtime::Runtime>()};
  fs::path data_dir() const { return data_home() / "app.tavrin.player"; }
  fs::path session_file() const { return data_dir() / "session.dpapi"; }
};

// With nothing stored, delete also succeeds, and it creates no data directory.
TEST_F(SessionStore, NothingStoredIsNoError) {
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(delete_session(app));
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(SessionStore, SavedTokenComesBackByteForByteAndIsNotStoredInTheClear) {
  // The token mixes non-ASCII UTF-8 bytes with a distinctive hex run. The check below shows that
  // the run does not appear in the file's bytes.
  const std::string token = "tok_\xC3\xA9t\xC3\xA9-0123456789abcdef0123456789abcdef";
  // The first save must create the missing data directory itself.
  ASSERT_TRUE(save_session(app, {token}));  // the data directory does not exist yet

  const std::string on_disk = slurp(session_file());
  EXPECT_EQ(on_disk.find("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(session_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) names.insert(entry.path().filename().string());
  // Only session.dpapi remains, so a save leaves no sibling files behind.
  EXPECT_EQ(names, (std::set<std::string>{"session.dpapi"}));

  auto loaded = load_session(app);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->token, token);
}

TEST_F(SessionStore, ANewSignInReplacesTheStoredToken) {
  ASSERT_TRUE(save_session(app, {"first"}));
  ASSERT_TRUE(save_session(app, {"second"}));
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->token, "second");
}

TEST_F(SessionStore, DeleteRemovesTheStoredToken) {
  ASSERT_TRUE(save_session(app, {"token"}));
  ASSERT_TRUE(delete_session(app));
  EXPECT_FALSE(fs::exists(session_file()));
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SessionStore, AlteredFileCannotBeOpenedAndStaysInPlace) {
  ASSERT_TRUE(save_session(app, {"token"}));
  std::string bytes = slurp(session_file());
  // Flipping one bit in the middle breaks the protected data. Loading twice gives the same error
  // both times, and the file is not deleted.
  bytes[bytes.size() / 2] ^= 0x01;
  write_bytes(session_file(), {bytes.begin(), bytes.end()});
  for (int call = 0; call < 2; ++call) {
    auto loaded = load_session(app);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kCannotOpen);
  }
  EXPECT_TRUE(fs::exists(session_file()));
}

TEST_F(SessionStore, FileProtectedUnderAnotherKeyCannotBeOpened) {
  // What another user would have written: the same token under that user's own key.
  auto foreign = platform::apply_dpapi_with_key_file(root() / "other-user.key", bytes_of("token"),
                                                     platform::DpapiMode::Protect);
  ASSERT_TRUE(foreign);
  write_bytes(session_file(), *foreign);
  auto loaded = load_session(app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kCannotOpen);
}

TEST_F(SessionStore, StoredBytesThatAreNotUtf8GiveTheDecoderDescription) {
  // The decoder's message is passed through: 'o' and 'k' sit at indexes 0 and 1, so the bad byte
  // is at index 2.
  auto sealed = platform::apply_dpapi(bytes_of("ok\xFFok"), platform::DpapiMode::Protect);
  ASSERT_TRUE(sealed);
  write_bytes(session_file(), *sealed);
  auto loaded = load_session(app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(SessionStore, UnreadableStoreGivesTheSystemText) {
  // A directory at the file's path makes both load and delete fail with EISDIR instead of treating
  // it as absent.
  fs::create_directories(session_file());  // a folder where the file should be
  auto loaded = load_session(app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), platform::os_error_text(EISDIR));
  auto deleted = delete_session(app);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), platform::os_error_text(EISDIR));
}

TEST_F(SessionStore, OnlyARegularFileWithinTheSizeLimitIsRead) {
  // Kept as a std::string so that EXPECT_EQ compares text, not pointers.
  const std::string unusable(session_file_unusable);
  fs::create_directories(data_dir());
  ASSERT_EQ(::mkfifo(session_file().c_str(), 0600), 0);
  for (int call = 0; call < 2; ++call) {
    // Each load runs under a one-minute guard. If it blocks on the FIFO, the writing end is opened
    // so the thread can end and the test fails instead of hanging.
    auto loaded = testing::answered_in_time([&] { return load_session(app); },
                                            [&] { testing::open_the_writing_end(session_file()); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), unusable);
  }
  fs::remove(session_file());

  // /dev/zero never ends and /dev/null is empty; both are character devices reached through a
  // link, and both are refused as unusable.
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    fs::create_symlink(device, session_file());
    auto loaded = load_session(app);
    ASSERT_FALSE(loaded) << device;
    EXPECT_EQ(loaded.error(), unusable) << device;
    fs::remove(session_file());
  }

  // At the limit the bytes reach the unprotecting step; one more and they are not read at all.
  testing::write_text(session_file(), std::string(session_file_size_limit, 'x'));
  auto at_limit = load_session(app);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), kCannotOpen);
  fs::resize_file(session_file(), session_file_size_limit + 1);
  auto over = load_session(app);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), unusable);
  EXPECT_TRUE(fs::exists(session_file()));

  // A link to a regular file is read as that file.
  fs::remove(session_file());
  ASSERT_TRUE(save_session(app, {"linked token"}));
  // Moving the saved file elsewhere and linking to it shows load follows the link to a regular
  // file.
  fs::rename(session_file(), root() / "elsewhere.dpapi");
  fs::create_symlink(root() / "elsewhere.dpapi", session_file());
  auto linked = load_session(app);
  ASSERT_TRUE(linked && linked->has_value());
  EXPECT_EQ((*linked)->token, "linked token");
}

TEST_F(SessionStore, SavesRemoveTheSiblingsOfProcessesThatNoLongerRun) {
  fs::create_directories(data_dir());
  std::set<std::string> left;
  for (int n = 0; n < 3; ++n) {
    // Three processes each leave a sibling file and die, so their pids are no longer running when
    // the save looks at them.
    const pid_t dead = testing::leave_a_sibling_and_die(data_dir(), "session", n);
    ASSERT_GT(dead, 0);
    left.insert("session." + std::to_string(dead) + "-" + std::to_string(n) + ".next");
  }
  ASSERT_EQ(testing::names_in(data_dir()), left);

  // Siblings of running processes (this one and another) stay, and so do names of another shape.
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // The dead process's sibling goes to root; only its pid is reused for the player-stemmed name
  // below, which must survive because its stem differs.
  const pid_t dead = testing::leave_a_sibling_and_die(root(), "session", 9);
  const std::set<std::string> kept = {
      "session." + std::to_string(::getpid()) + "-7.next",
      "session." + std::to_string(running) + "-0.next",
      "session.next",
      "player." + std::to_string(dead) + "-1.next",
  };
  for (const std::string& name : kept) testing::write_text(data_dir() / name, "kept");

  // The running child is killed and reaped before the ASSERT, so it is collected even when the
  // save fails.
  auto saved = save_session(app, {"token"});
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(saved) << saved.error();

  std::set<std::string> expected = kept;
  expected.insert("session.dpapi");
  // Only the three dead session siblings were removed. Live pids, the pid-less name and other
  // stems all remain.
  EXPECT_EQ(testing::names_in(data_dir()), expected);
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->token, "token");
}

TEST_F(SessionStore, SavesAtOnceLeaveOneWholeToken) {
  std::vector<std::string> tokens;
  // Six tokens of about 4000 bytes, each padded with its own letter, so a mixed or torn result
  // would match none of them.
  for (int i = 0; i < 6; ++i) tokens.push_back("token-" + std::to_string(i) + std::string(4000, 'a' + i));
  std::vector<std::thread> savers;
  for (const auto& token : tokens) {
    // Each thread takes its token by value and shares app; 6 threads by 10 rounds make 60 saves
    // racing on one file.
    savers.emplace_back([&, token] {
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(save_session(app, {token}));
    });
  }
  for (auto& saver : savers) saver.join();
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), (*loaded)->token), tokens.end());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) names.insert(entry.path().filename().string());
  // After all 60 saves, only session.dpapi remains, so no racing save leaves a sibling behind.
  EXPECT_EQ(names, (std::set<std::string>{"session.dpapi"}));
}

}  // namespace
}  // namespace tavrin::storage
