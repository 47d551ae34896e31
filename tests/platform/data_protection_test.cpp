/*
 * Tests the key-file-backed protect and unprotect routine. Each case seals bytes under a per-user
 * key file, which the first Protect creates, and checks three things: the blob opens again only
 * with that key, the key and its folders get owner-only modes, and every failed opening gives the
 * same message. The fixture puts the key below a fresh temporary folder, so each test starts with
 * no key. The last case uses the default key location, taken from XDG_DATA_HOME, instead.
 */
#include "platform/data_protection.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "fixtures/ordinary_user.h"
#include "fixtures/temp_dir.h"

namespace tavrin::platform {
namespace {

// Copies the text's bytes into the vector the API takes, with no terminator.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class DataProtection : public ::testing::Test {
 protected:
  testing::TempDir folder;
  // Neither the "keys" folder nor the file exists before the first Protect, so the tests also
  // check that both are created.
  std::filesystem::path key = folder.path() / "keys" / "user.key";

  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data) {
    return apply_dpapi_with_key_file(key, data, DpapiMode::Protect);
  }
  Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> data) {
    return apply_dpapi_with_key_file(key, data, DpapiMode::Unprotect);
  }
};

TEST_F(DataProtection, RoundTripKeepsNoPlainCopy) {
  // The empty secret must also seal and open back to an empty vector. The search below is skipped
  // for it, because an empty needle always matches at the start.
  for (std::string_view secret : {"bearer-token-0123456789", ""}) {
    const auto plain = bytes(secret);
    auto sealed = protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    if (!secret.empty()) {
      // std::search returns end only when the plain bytes appear nowhere in the blob as one
      // contiguous run.
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()), sealed->end());
    }
    auto opened = unprotect(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  // Two protections of the same bytes differ (fresh nonce), both open.
  const auto plain = bytes("same");
  EXPECT_NE(*protect(plain), *protect(plain));
}

// Under a umask that takes the owner's own bits, the key's folders were made 0300 (umask
// 0477) or 0000 (umask 0777) and the key 0200: an ordinary user could not read the key
// back, or not even make it, and nothing could be protected. Root passes by such modes:
// the calls run as an ordinary user.
TEST_F(DataProtection, TheKeyIsMadeForItsUserWhateverTheUmask) {
  // The temporary folder is handed over first, so the unprivileged calls can create their
  // subfolders inside it.
  testing::give_to_ordinary_user(folder.path());
  // Every umask's failures are gathered into one string, and an empty result means all masks
  // passed.
  const std::string went_wrong = testing::as_ordinary_user([&] {
    std::string said;
    for (const auto& [mask, shown] : testing::kOwnerBitsUmasks) {
      // Each umask gets its own top folder, named after it, so each case creates its folders and
      // key from nothing.
      const std::filesystem::path top = folder.path() / shown;
      const std::filesystem::path key_file = top / "keys" / "user.key";
      ::umask(mask);
      auto sealed = apply_dpapi_with_key_file(key_file, bytes("secret"), DpapiMode::Protect);
      // If protection failed, its error result is reused as `opened`, so the single report below
      // covers both steps.
      auto opened = sealed ? apply_dpapi_with_key_file(key_file, *sealed, DpapiMode::Unprotect) : sealed;
      ::umask(022);
      if (!opened) said += shown + ": " + opened.error() + "\n";
      else if (*opened != bytes("secret")) said += shown + ": another text came back\n";
      // Modes are checked even when the round trip failed.
      said += testing::modes_unlike(shown, {{top, 0700}, {top / "keys", 0700}, {key_file, 0600}});
    }
    return said;
  });
  EXPECT_EQ(went_wrong, "");
}

TEST_F(DataProtection, KeyFileIsPrivate) {
  ASSERT_TRUE(protect(bytes("x")));
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The key file holds exactly 32 bytes.
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A key that others may read is not trusted.
  auto sealed = protect(bytes("x"));
  ::chmod(key.c_str(), 0644);
  // The blob was sealed before the chmod, so this failure can only come from the key's widened
  // mode (0644 lets group and others read).
  auto opened = unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Windows could not open your Tavrin credentials.");
}

TEST_F(DataProtection, AlteredTruncatedOrForeignBlobsFail) {
  auto sealed = protect(bytes("a session token"));
  ASSERT_TRUE(sealed);
  // Flips the lowest bit of each byte in turn, from the first byte to the last. Every single
  // change must make the opening fail.
  for (std::size_t at = 0; at < sealed->size(); ++at) {
    auto altered = *sealed;
    altered[at] ^= 0x01;
    auto opened = unprotect(altered);
    ASSERT_FALSE(opened) << "byte " << at;
    EXPECT_EQ(opened.error(), "Windows could not open your Tavrin credentials.");
  }
  // Truncated inputs: empty, 10 bytes, and one byte short. Only the failure is checked here, not
  // the message.
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, sealed->size() - 1})
    EXPECT_FALSE(unprotect(std::span(sealed->data(), length)));

  // Protected under another user's key.
  const auto other_key = folder.path() / "other" / "user.key";
  // A different key path makes a second, independent key.
  auto foreign = apply_dpapi_with_key_file(other_key, bytes("a session token"), DpapiMode::Protect);
  ASSERT_TRUE(foreign);
  auto opened = unprotect(*foreign);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Windows could not open your Tavrin credentials.");
}

TEST_F(DataProtection, UnprotectWithoutAKeyFailsAndCreatesNone) {
  // With no key on disk, opening must fail rather than generate a key, as the last check shows.
  auto opened = unprotect(bytes("TVP1 not really a blob at all......"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Windows could not open your Tavrin credentials.");
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST_F(DataProtection, FirstProtectionsAtOnceAgreeOnOneKey) {
  // Eight threads race to make the first protection with the same missing key.
  std::vector<std::vector<std::uint8_t>> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back([&, i] { sealed[i] = *protect(bytes("shared")); });
  for (auto& thread : threads) thread.join();
  for (const auto& blob : sealed) EXPECT_TRUE(unprotect(blob));
  // Exactly one entry in the key folder shows the race left no second key or stray file, and the
  // loop above shows every blob opens with it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()), {}), 1);
}

TEST_F(DataProtection, BuffersOf4GiBAreRefusedBeforeAnythingElse) {
  // Reserved address space only: the bytes are never touched.
  const std::size_t size = std::size_t{1} << 32;
  // PROT_NONE with MAP_NORESERVE reserves address space without backing memory. Any read of it
  // would fault, so the calls must reject the length before touching the data.
  void* reserved = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(reserved), size);
  for (auto mode : {DpapiMode::Protect, DpapiMode::Unprotect}) {
    auto outcome = apply_dpapi_with_key_file(key, huge, mode);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "out of range integral type conversion attempted");
  }
  ::munmap(reserved, size);
  // No key was created, so the size check comes before any key setup.
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST_F(DataProtection, UserKeyLivesInTheLocalDataFolder) {
  ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
  // The default key file sits at XDG_DATA_HOME/tavrin-protect/user.key, and apply_dpapi without a
  // key path uses it.
  EXPECT_EQ(user_protection_key_file(), folder.path() / "tavrin-protect" / "user.key");
  auto sealed = apply_dpapi(bytes("token"), DpapiMode::Protect);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*apply_dpapi(*sealed, DpapiMode::Unprotect), bytes("token"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "tavrin-protect" / "user.key"));
}

}  // namespace
}  // namespace tavrin::platform
