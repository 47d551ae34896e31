// A set-up whose second file cannot be put in place gives the first back what it held; where
// that fails too, its message names the file that changed and what to restart.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fixtures/host_provisioning.h"
#include "fixtures/injected_file_calls.h"
#include "gateway/host_files.h"
#include "gateway/host_setup.h"
#include "gateway_test_support.h"
#include "platform/os_error.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

// Port 40000 gives the credentials file its own name, sunshine-pairing-40000.dpapi, seen in the
// folder listings below.
constexpr std::uint16_t kPort = 40000;
constexpr const char* kKey = "host-key-7f3a9c1e5b";

// Raw bytes, so the key file can be compared exactly before and after the put-back.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostSetupPutBack : public testing::PrivateHome {
 protected:
  // Clears the hook even when an ASSERT ended a case early, so no later test runs with it.
  void TearDown() override { injected_error = nullptr; }
  fs::path key_file() const { return host_folder() / kHostKeyFileName; }
  fs::path credentials_file() const { return host_folder() / sunshine_credentials_file_name(kPort); }
};

TEST_F(HostSetupPutBack, TheFirstFileGetsBackWhatItHeldOrIsNamed) {
  // The first line of every expected error: the credentials path and the text for EIO, which the
  // injected rename into place returns.
  const std::string failing_disk = credentials_file().string() + ": " + platform::os_error_text(EIO);
  const std::string cannot_put_back = platform::os_error_text(EROFS);
  // Written anew with a different key, the key file affects every port, so this message names
  // every gateway.
  const std::string every_gateway =
      "The host key file was written anew, and the host key is shared by every port of this PC: every gateway "
      "already running on this PC must be restarted to read the new files: systemctl --user restart "
      "'tavrin-gateway@*'";
  struct Case {
    const char* what;
    bool key_there;
    std::string key;  // entered
    ExistingHostFiles existing;
    // `replace` overwrites an existing key file; `keep` is used where none exists, so the key file
    // is new.
    bool putting_back_fails;
    std::string error;
  };
  // Tracing "another key, given back": the new key is renamed into place, the credentials rename
  // fails with EIO, and the kept-aside ".old" copy is renamed back. The error is then just
  // `failing_disk`. When putting back fails too, a second line names the changed key file; a third
  // names what to restart, unless the key file is new.
  const Case cases[] = {
      {"another key, given back", true, "another key", ExistingHostFiles::replace, false, failing_disk},
      {"a new key file, removed again", false, kKey, ExistingHostFiles::keep, false, failing_disk},
      {"another key that cannot be given back", true, "another key", ExistingHostFiles::replace, true,
       failing_disk + "\n" + key_file().string() + " was changed all the same: putting back what it held failed: " +
           cannot_put_back + "\n" + every_gateway},
      {"the same key that cannot be given back", true, kKey, ExistingHostFiles::replace, true,
       failing_disk + "\n" + key_file().string() + " was changed all the same: putting back what it held failed: " +
           cannot_put_back +
           "\nA gateway already running for port 40000 must be restarted to read the new files: systemctl --user "
           "restart tavrin-gateway@40000"},
      // No gateway can have read a file that was not there: nothing to restart.
      {"a new key file that cannot be removed", false, kKey, ExistingHostFiles::keep, true,
       failing_disk + "\n" + key_file().string() + " was written all the same: removing it again failed: " +
           cannot_put_back},
  };
  // Valid credentials, so the only failure is the injected one.
  const std::string credentials = R"({"password":"sunshine-pass","username":"sunshine-user"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(host_folder());
    fs::create_directories(host_folder());
    // The writer needs a folder that only its owner can change, so each case makes one anew.
    fs::permissions(host_folder(), fs::perms::owner_all, fs::perm_options::replace);
    if (c.key_there) ::tavrin::testing::write_protected_file(key_file(), kKey);
    const std::string key_before = c.key_there ? bytes_of(key_file()) : "";
    // The hook returns an errno to inject, or 0 to let the call through. The credentials rename
    // into place always fails with EIO. Renaming a ".old" file back, or unlinking the key file,
    // fails with EROFS only where the case says putting back fails.
    injected_error = [&](std::string_view call, std::string_view from, std::string_view to) {
      if (call == "rename" && to == credentials_file().native()) return EIO;
      const bool putting_back =
          (call == "rename" && from.ends_with(".old")) || (call == "unlink" && from == key_file().native());
      return c.putting_back_fails && putting_back ? EROFS : 0;
    };
    auto written = write_host_files(host_folder(), c.key, credentials, kPort, c.existing);
    // Cleared right after the call, so none of the checks below run with the hook.
    injected_error = nullptr;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    // After a failed put-back, the key file holds whatever was left, so its state is checked only
    // when the put-back worked.
    if (!c.putting_back_fails) {
      EXPECT_EQ(fs::exists(key_file()), c.key_there);
      if (c.key_there) {
        EXPECT_EQ(bytes_of(key_file()), key_before);
      }
    }
    // The credentials rename always failed, so that file never appears.
    EXPECT_FALSE(fs::exists(credentials_file()));
    // Nothing is left beside the files: neither a new content nor an old one kept aside.
    for (const auto& entry : fs::directory_iterator(host_folder())) {
      const std::string name = entry.path().filename().string();
      // Only the lock and the key file may remain; no ".next" or ".old" temporary may be left.
      EXPECT_TRUE(name == "setup.lock" || name == "pairing-host.dpapi") << name;
    }
  }
}

// Both files are in place, but the gateway's reader does not take one back as it was meant:
// both get back what they held.
TEST_F(HostSetupPutBack, FilesThatDoNotReadBackAreBothPutBack) {
  fs::create_directories(host_folder());
  fs::permissions(host_folder(), fs::perms::owner_all, fs::perm_options::replace);
  ::tavrin::testing::write_protected_file(key_file(), kKey);
  ::tavrin::testing::write_protected_file(credentials_file(), R"({"password":"old-pass","username":"old-user"})");
  const std::string key_before = bytes_of(key_file());
  const std::string credentials_before = bytes_of(credentials_file());
  // The new credentials are spoilt on their way into place, as a failing disk might.
  injected_error = [&](std::string_view call, std::string_view from, std::string_view to) {
    // Only the new credentials' rename (its source ends in ".next") is spoilt. Truncating the
    // source just before the rename lands "spoilt" in place, which the read-back then rejects.
    // Returning 0 lets the rename itself go through.
    if (call == "rename" && to == credentials_file().native() && from.ends_with(".next")) {
      std::ofstream(std::string(from), std::ios::trunc) << "spoilt";
    }
    return 0;
  };
  // Another key with `replace`, so both files change and both have to be put back.
  auto written = write_host_files(host_folder(), "another key",
                                  R"({"password":"sunshine-pass","username":"sunshine-user"})", kPort,
                                  ExistingHostFiles::replace);
  injected_error = nullptr;
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("The gateway cannot read the files just written: ")) << written.error();
  // A single line, since no put-back failure was added to it.
  EXPECT_EQ(written.error().find('\n'), std::string::npos) << written.error();
  EXPECT_EQ(bytes_of(key_file()), key_before);
  EXPECT_EQ(bytes_of(credentials_file()), credentials_before);
  for (const auto& entry : fs::directory_iterator(host_folder())) {
    const std::string name = entry.path().filename().string();
    // Both old files are back in place, with no temporary left beside them.
    EXPECT_TRUE(name == "setup.lock" || name == "pairing-host.dpapi" || name == "sunshine-pairing-40000.dpapi")
        << name;
  }
}

}  // namespace
}  // namespace tavrin::gateway
