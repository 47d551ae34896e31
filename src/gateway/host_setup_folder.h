#pragma once
// The host data folder as the set-up finds it: whether it may hold the gateway's files at
// all, whether the set-up can write there, the lock that lets one set-up at a time change
// them, and what a set-up cut off by a kill left there.
//
// Anyone who can write to the folder can swap the files the gateway trusts (a host key of
// their own admits their players), so the folder must be this user's and closed to every
// other user, as ssh insists for ~/.ssh.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.h"
#include "platform/unique_fd.h"

namespace tavrin::gateway {

// Held by a set-up, in the host data folder, from its look at the files there to the read
// back of what it wrote.
inline constexpr const char* kSetupLockFileName = "setup.lock";
// How long a set-up waits for another one's lock. Writing and reading back two small files
// takes a fraction of this; the values are typed before the lock is taken.
inline constexpr std::chrono::milliseconds kSetupLockWait{10'000};

// Nothing when `folder` is missing, or is a folder of this user's that no other user can
// write to; otherwise why it may not hold the gateway's files, with what mends it.
std::optional<std::string> unsafe_host_folder(const std::filesystem::path& folder);

// Whether the set-up can put its files in `folder`: it is safe (above) and this user can
// write there, or it is missing and this user can create it (its nearest existing parent is
// writable). Nothing is created. Run before any value is asked, so that an owner does not
// type three secrets for a folder that would take none.
Result<void> check_host_folder_for_setup(const std::filesystem::path& folder);

// One set-up at a time per folder: an exclusive lock on kSetupLockFileName in `folder`
// (which must exist), released when the object goes.
class SetupLock {
 public:
  // Waits up to `wait` for another set-up to let go; then refuses, saying so.
  static Result<SetupLock> take(const std::filesystem::path& folder, std::chrono::milliseconds wait);

 private:
  explicit SetupLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Removes the siblings of the host files that a set-up killed midway left in `folder`, for
// every port: new contents not yet put in place (`<stem>.<pid>-<n>.next`) and old ones kept
// aside until both files were (`<stem>.<pid>-<n>.old`). Run while the lock is held.
void remove_setup_leftovers(const std::filesystem::path& folder);

// `text` quoted for a POSIX shell, for the commands that the messages give.
std::string shell_quoted(const std::string& text);

}  // namespace tavrin::gateway
