#include "storage/session_store.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "storage/temp_home.h"

namespace tavrin::storage {
namespace {

namespace fs = std::filesystem;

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
  runtime::ApplicationHandle app{{"app.tavrin.player"}, std::make_shared<runtime::Runtime>()};
  fs::path data_dir() const { return data_home() / "app.tavrin.player"; }
  fs::path session_file() const { return data_dir() / "session.dpapi"; }
};

TEST_F(SessionStore, NothingStoredIsNoError) {
  auto loaded = load_session(app);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(delete_session(app));
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(SessionStore, SavedTokenComesBackByteForByteAndIsNotStoredInTheClear) {
  const std::string token = "tok_\xC3\xA9t\xC3\xA9-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(save_session(app, {token}));  // the data directory does not exist yet

  const std::string on_disk = slurp(session_file());
  EXPECT_EQ(on_disk.find("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(session_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_dir())) names.insert(entry.path().filename().string());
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
  auto sealed = platform::apply_dpapi(bytes_of("ok\xFFok"), platform::DpapiMode::Protect);
  ASSERT_TRUE(sealed);
  write_bytes(session_file(), *sealed);
  auto loaded = load_session(app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(SessionStore, UnreadableStoreGivesTheSystemText) {
  fs::create_directories(session_file());  // a folder where the file should be
  auto loaded = load_session(app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), platform::os_error_text(EISDIR));
  auto deleted = delete_session(app);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), platform::os_error_text(EISDIR));
}

TEST_F(SessionStore, SavesAtOnceLeaveOneWholeToken) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) tokens.push_back("token-" + std::to_string(i) + std::string(4000, 'a' + i));
  std::vector<std::thread> savers;
  for (const auto& token : tokens) {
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
  EXPECT_EQ(names, (std::set<std::string>{"session.dpapi"}));
}

}  // namespace
}  // namespace tavrin::storage
