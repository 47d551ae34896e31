/*
 * Checks a host data folder before a set-up writes there, and tidies what an interrupted set-up
 * left behind. unsafe_host_folder judges an existing folder by its owner and write bits.
 * check_host_folder_for_setup adds that this user can write into the folder, or into its nearest
 * existing parent. SetupLock::take lets one set-up at a time through an exclusive flock on a file
 * inside the folder. remove_setup_leftovers deletes the .next and .old siblings that is_leftover
 * recognises; it must run with the lock held, so that a running set-up's temporary files are not
 * taken for leftovers.
 */
#include "gateway/host_setup_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "gateway/host_data_folder.h"
#include "storage/file_io.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return storage::file_error_text(std::error_code(error, std::generic_category())); }

bool all_digits(std::string_view text) {
  // Empty text is refused, so a dot or a dash with nothing after it never counts as a number.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `stem` is that of a host file: the host key or the credentials of some port.
bool is_host_file_stem(std::string_view stem) {
  constexpr std::string_view key_file = kHostKeyFileName;
  // The key file's name up to its last dot, or the whole name when it has no dot, since rfind then
  // gives npos.
  constexpr std::string_view key_stem = key_file.substr(0, key_file.rfind('.'));
  constexpr std::string_view credentials_stem = "sunshine-pairing";
  if (stem == key_stem || stem == credentials_stem) return true;
  return stem.starts_with(credentials_stem) && stem.size() > credentials_stem.size() &&
         stem[credentials_stem.size()] == '-' && all_digits(stem.substr(credentials_stem.size() + 1));
}

// Whether `name` is "<host file stem>.<pid>-<n>.next" or ".old": the new content of a host
// file not yet in place, or the old one kept aside until both files are.
bool is_leftover(std::string_view name) {
  if (name.ends_with(storage::kNewSiblingSuffix)) {
    name.remove_suffix(storage::kNewSiblingSuffix.size());
  } else if (name.ends_with(storage::kOldSiblingSuffix)) {
    name.remove_suffix(storage::kOldSiblingSuffix.size());
  } else {
    return false;
  }
  // Example: once its suffix is off, "sunshine-pairing-47989.1234-5" splits at its last dot into
  // the stem "sunshine-pairing-47989" and "1234-5". The first dash of "1234-5" leaves two runs of
  // digits, so the name is a leftover.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view unique = name.substr(dot + 1);
  const std::size_t dash = unique.find('-');
  return dash != std::string_view::npos && all_digits(unique.substr(0, dash)) &&
         all_digits(unique.substr(dash + 1)) && is_host_file_stem(name.substr(0, dot));
}

}  // namespace

// A quote in the text closes the quoting, adds an escaped quote and opens the quoting again, so
// it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::optional<std::string> unsafe_host_folder(const fs::path& folder) {
  struct stat info {};
  // stat follows a symbolic link, so a link is judged by its target. A missing folder passes, as
  // the set-up may create it.
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return folder.string() + ": " + error_text(errno);
  }
  if (!S_ISDIR(info.st_mode)) return folder.string() + ": " + error_text(ENOTDIR);
  if (info.st_uid != ::geteuid()) {
    return folder.string() +
           " belongs to another user; the gateway's files need a folder that only you can change: have its "
           "owner remove it, then run the set-up again.";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return folder.string() + " is writable by other users; run: chmod go-w " + shell_quoted(folder.string());
  }
  return std::nullopt;
}

Result<void> check_host_folder_for_setup(const fs::path& folder) {
  if (auto unsafe = unsafe_host_folder(folder)) return fail(std::move(*unsafe));
  // The folder itself, or else the nearest parent that is there: that one gets the new folders.
  fs::path existing = folder;
  struct stat info {};
  // Climbs to the nearest existing parent. An error other than ENOENT, or a missing root, ends the
  // climb with a refusal.
  while (::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) {
      return fail("The set-up cannot create " + folder.string() + ": " + existing.string() + ": " +
                  error_text(errno));
    }
    existing = existing.parent_path();
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail("The set-up cannot create " + folder.string() + ": " + existing.string() + ": " +
                error_text(ENOTDIR));
  }
  // With AT_EACCESS the test uses the effective ids, as the set-up's own writes will. Write and
  // search rights are both needed to add entries.
  if (::faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    if (existing == folder) return fail("The set-up cannot write in " + folder.string() + ": " + error_text(error));
    return fail("The set-up cannot create " + folder.string() + ": " + existing.string() + ": " + error_text(error));
  }
  return {};
}

Result<SetupLock> SetupLock::take(const fs::path& folder, std::chrono::milliseconds wait) {
  const fs::path path = folder / kSetupLockFileName;
  // O_NOFOLLOW fails the open when the lock's name is a symbolic link. The file stays after
  // release; only the flock goes, when the descriptor closes.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(path.string() + ": " + error_text(errno));
  // Under a umask that takes the owner's own bits the lock would be made 0200 or 0000, and
  // the next set-up could not open it. Another user's lock is left as it is.
  (void)::fchmod(fd.get(), 0600);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Polls every 50 ms until the deadline. A zero wait still makes one try, and EINTR retries at
    // once without a deadline check.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return SetupLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(path.string() + ": " + error_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Another set-up is running in " + folder.string() +
                  " (it holds " + std::string(kSetupLockFileName) + "); run this one again once it has ended.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void remove_setup_leftovers(const fs::path& folder) {
  std::error_code error;
  // The first error, a folder that cannot be opened included, ends the walk quietly. A file that
  // cannot be removed is skipped.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (is_leftover(entry->path().filename().native())) fs::remove(entry->path(), ignored);
  }
}

}  // namespace tavrin::gateway
