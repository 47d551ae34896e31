/*
 * Tests how the gateway reads the files in its host data folder: the port-specific credentials
 * file name, the host key and Sunshine credentials read through data protection, how the
 * secret-holding strings are wiped, and the marker file it writes. Files are made in each test's
 * own private home, either protected through the fixture helpers or written plain so that
 * unprotecting them fails. The start-up case table is laid out in the order the reader checks
 * things, so each row tests the first failure it meets.
 */
#include "gateway/host_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/host_provisioning.h"
#include "gateway/host_key.h"
#include "gateway_test_support.h"
#include "platform/data_protection.h"
#include "records/readers.h"
#include "storage/file_io.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;
using ::tavrin::testing::provision_host_files;
using ::tavrin::testing::write_protected_file;

// Writes bytes without protection, so any read that expects protected content fails at the
// unprotect step rather than at parsing.
void write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the storage layer's own message for a missing file, so the expected text follows whatever
// wording that layer uses.
std::string missing_file_text() { return storage::file_error_text(std::make_error_code(std::errc::no_such_file_or_directory)); }

// Only the default port 39241 keeps the bare name; every other port, at either end of the range,
// gets its number as a suffix.
TEST(HostFiles, CredentialsFileFollowsThePort) {
  EXPECT_EQ(sunshine_credentials_file_name(39241), "sunshine-pairing.dpapi");
  EXPECT_EQ(sunshine_credentials_file_name(40000), "sunshine-pairing-40000.dpapi");
  EXPECT_EQ(sunshine_credentials_file_name(1030), "sunshine-pairing-1030.dpapi");
  EXPECT_EQ(sunshine_credentials_file_name(65514), "sunshine-pairing-65514.dpapi");
}

class HostSecretsTest : public testing::PrivateHome {};

// The files are made for port 40000, so reading for 39241 looks for the bare
// sunshine-pairing.dpapi, which was never made.
TEST_F(HostSecretsTest, ReadsTheKeyAndTheCredentialsOfThePort) {
  provision_host_files(host_folder(), testing::kTestHostKey, testing::kCredentialsJson, 40000);
  auto secrets = read_host_secrets(host_folder(), 40000);
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(*secrets->host_key, testing::kTestHostKey);
  EXPECT_EQ(*secrets->sunshine, (records::SunshineCredentials{testing::kSunshineUser, testing::kSunshinePassword}));
  // The default port reads its own file, which is not there.
  EXPECT_EQ(read_host_secrets(host_folder(), 39241).error(), missing_file_text());
}

// The key is checked before the credentials, so a missing key is reported even when a broken
// credentials file sits beside it. The size and type checks come before unprotecting: limit + 1
// bytes is refused, while exactly the limit gets through and fails only at unprotect. A FIFO is
// refused rather than opened, since opening it could block. The parse messages keep only the type
// and position, never the value. For example, column 33 in {"username":"u","password":987654} is
// the last digit, and 987654 itself is not in the message.
TEST_F(HostSecretsTest, StartUpFailuresInOrder) {
  const fs::path key = host_folder() / kHostKeyFileName;
  const fs::path credentials = host_folder() / "sunshine-pairing.dpapi";
  const std::string bad_json = R"({"username":"sunshine"})";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no folder at all", [] {}, std::string(kLocalStorageUnavailableMessage)},
      {"no host key, however bad the credentials",
       [&] { write_plain(credentials, "not protected"); }, missing_file_text()},
      {"host key not protected", [&] { write_plain(key, "plain key"); }, std::string(platform::kDpapiFailureMessage)},
      {"host key not UTF-8", [&] { write_protected_file(key, "key\xff"); },
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"host key empty", [&] { write_protected_file(key, ""); }, std::string(kEmptyHostKeyMessage)},
      {"no credentials", [&] { write_protected_file(key, "key"); }, missing_file_text()},
      {"credentials not protected",
       [&] {
         write_protected_file(key, "key");
         write_plain(credentials, "{}");
       },
       std::string(platform::kDpapiFailureMessage)},
      {"credentials not a record",
       [&] {
         write_protected_file(key, "key");
         write_protected_file(credentials, bad_json);
       },
       records::json_read_sunshine_credentials(bad_json).error()},
      // Whatever lies at a name is never waited on nor held beyond the size limit.
      {"host key larger than the limit",
       [&] { write_plain(key, std::string(kHostFileSizeLimit + 1, 'k')); },
       "The host file pairing-host.dpapi is too large or is not a regular file."},
      {"host key at the limit is read", [&] { write_plain(key, std::string(kHostFileSizeLimit, 'k')); },
       std::string(platform::kDpapiFailureMessage)},
      {"host key a FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
       "The host file pairing-host.dpapi is too large or is not a regular file."},
      {"a folder at the host key's name", [&] { fs::create_directory(key); },
       storage::file_error_text(std::make_error_code(std::errc::is_a_directory))},
      {"credentials larger than the limit",
       [&] {
         write_protected_file(key, "key");
         write_plain(credentials, std::string(kHostFileSizeLimit + 1, 'c'));
       },
       "The host file sunshine-pairing.dpapi is too large or is not a regular file."},
      {"credentials a FIFO",
       [&] {
         write_protected_file(key, "key");
         ASSERT_EQ(::mkfifo(credentials.c_str(), 0600), 0);
       },
       "The host file sunshine-pairing.dpapi is too large or is not a regular file."},
      {"a password of another type is not shown",
       [&] {
         write_protected_file(key, "key");
         write_protected_file(credentials, R"({"username":"u","password":987654})");
       },
       "invalid type: integer, expected a string at line 1 column 33"},
      {"a credentials file that is one string is not shown",
       [&] {
         write_protected_file(key, "key");
         write_protected_file(credentials, R"("hunter2-secret")");
       },
       "invalid type: string, expected struct SunshineCredentials at line 1 column 16"},
      {"a string with escaped quotation marks is left out whole",
       [&] {
         write_protected_file(key, "key");
         // Column 24 is the closing quotation mark, so the ", expected x" inside the string never
         // reaches the message.
         write_protected_file(credentials, R"("pa\"ss\\\", expected x")");
       },
       "invalid type: string, expected struct SunshineCredentials at line 1 column 24"},
      {"a boolean is not shown",
       [&] {
         write_protected_file(key, "key");
         write_protected_file(credentials, R"({"username":"u","password":true})");
       },
       "invalid type: boolean, expected a string at line 1 column 31"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty host folder, so files left by an earlier row cannot change
    // which check fails first.
    fs::remove_all(host_folder());
    fs::create_directories(host_folder());
    c.arrange();
    // Only the first row passes no folder at all, which tests the message for when local storage
    // is unavailable.
    const std::optional<fs::path> folder =
        std::string_view(c.what) == "no folder at all" ? std::nullopt : std::optional<fs::path>(host_folder());
    auto secrets = read_host_secrets(folder, 39241);
    // ASSERT stops at the first row that reads successfully, because calling error() on a success
    // would be invalid.
    ASSERT_FALSE(secrets) << c.what;
    EXPECT_EQ(secrets.error(), c.message) << c.what;
  }
}

// wipe empties the string and keeps its buffer, so the pointer taken beforehand can still read the
// bytes, now all zero. share_host_key and share_credentials each hand back a shared copy and clear
// the value they were given.
TEST(HostKey, WipeOverwritesTheBytesItLeavesBehind) {
  std::string secret(100, 'k');
  const char* storage = secret.data();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_GE(secret.capacity(), 100u);  // still the same buffer
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(storage[i], '\0') << i;
  std::string key = "the key";
  EXPECT_EQ(*share_host_key(key), "the key");
  EXPECT_TRUE(key.empty());  // the source is wiped once copied
  records::SunshineCredentials plain{"user", "password"};
  EXPECT_EQ(*share_credentials(plain), (records::SunshineCredentials{"user", "password"}));
  EXPECT_EQ(plain, records::SunshineCredentials{});
}

// Writing "online" over a longer earlier content must leave exactly "online", so the write
// truncates the file. A folder that does not exist makes the write return false.
TEST_F(HostSecretsTest, MarkerHoldsExactlyOnlineWrittenInPlace) {
  fs::create_directories(host_folder());
  const fs::path marker = host_folder() / kGatewayMarkerFileName;
  write_plain(marker, "a much longer earlier content");
  ASSERT_TRUE(write_online_marker(host_folder()));
  auto content = storage::read_whole_file(marker);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "online");
  EXPECT_FALSE(write_online_marker(root() / "missing"));
  // Nothing but the marker was made beside it (no ".next" sibling).
  EXPECT_EQ(std::distance(fs::directory_iterator(host_folder()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavrin::gateway
