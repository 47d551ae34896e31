// The set-up under a umask that takes the owner's own bits (0477, 0777): the folders it makes
// and the files it writes must still be the owner's to enter, read and write, or the next
// set-up, --check and the gateway could not open them. Root passes by such modes, so the
// set-up runs as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fixtures/ordinary_user.h"
#include "gateway/host_data_folder.h"
#include "gateway/host_files.h"
#include "gateway/host_setup.h"
#include "gateway_test_support.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

class HostSetupUmask : public testing::PrivateHome {};

TEST_F(HostSetupUmask, FoldersAndFilesAreTheOwnersWhateverTheUmask) {
  ::tavrin::testing::give_to_ordinary_user(root());
  const std::string went_wrong = ::tavrin::testing::as_ordinary_user([&] {
    std::string said;
    for (const auto& [mask, shown] : ::tavrin::testing::kOwnerBitsUmasks) {
      const fs::path local = root() / shown / "local";
      const fs::path data = root() / shown / "data";
      ::setenv("LOCALAPPDATA", local.c_str(), 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      const fs::path folder = local / kHostDataFolderName;
      ::umask(mask);
      // The second set-up takes the lock the first made, reads the files back and keeps them.
      for (const int run : {1, 2}) {
        auto written = write_host_files(host_data_folder(), "host-key", R"({"password":"p","username":"u"})", 40000,
                                        ExistingHostFiles::keep);
        if (!written) said += shown + ", set-up " + std::to_string(run) + ": " + written.error() + "\n";
      }
      ::umask(022);
      said += ::tavrin::testing::modes_unlike(shown, {{local, 0700},
                                                      {folder, 0700},
                                                      {folder / kHostKeyFileName, 0600},
                                                      {folder / sunshine_credentials_file_name(40000), 0600},
                                                      {folder / kSetupLockFileName, 0600}});
    }
    return said;
  });
  EXPECT_EQ(went_wrong, "");
}

}  // namespace
}  // namespace tavrin::gateway
