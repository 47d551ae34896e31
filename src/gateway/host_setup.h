#pragma once
// Setting up a gaming PC: writing the gateway's two protected files (the host key and
// Sunshine's web-API credentials of one port) into the host data folder, and checking
// them as the gateway will read them. On Windows any installer can protect a file with
// the system's data protection; here the protection is ours, so only this code writes
// files that the gateway can open.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/wipe.h"
#include "gateway/host_setup_folder.h"

namespace tavrin::gateway {

// The two files the gateway of `port` reads from `folder` (the host data folder itself).
struct HostFilePaths {
  std::filesystem::path host_key;
  std::filesystem::path credentials;
};
HostFilePaths host_file_paths(const std::filesystem::path& folder, std::uint16_t port);

// Creates the host data folder and any missing folder above it, each the user's alone
// (0700) whatever the umask. An existing folder is left as it is.
Result<void> create_host_data_folder(const std::filesystem::path& folder);

// Protects `plain` for the current user and puts it at `path`, mode 0600, replacing what
// is there in one step: a crash leaves the old file or the whole new one. The folder must
// exist. The protected bytes are not secret; nothing plain is written anywhere.
Result<void> write_protected_host_file(const std::filesystem::path& path, std::string_view plain);

// The credentials file's content for Sunshine's web-API user name and password: a
// SunshineCredentials JSON object, written into a buffer that never grows.
SecretText sunshine_credentials_json(std::string_view username, std::string_view password);

enum class ExistingHostFiles {
  keep,     // a file already there is left alone; one holding other content refuses the set-up
  replace,  // whatever is there is replaced
};

// What one written file came to.
struct WrittenHostFile {
  std::filesystem::path path;
  bool unchanged = false;  // it already held exactly this content and was left as it was
  // It held exactly this content before the set-up (with `replace` it is written all the
  // same): a gateway that read it at its start already has what it holds now.
  bool held_before = false;
};

struct HostSetupResult {
  WrittenHostFile host_key;
  WrittenHostFile credentials;
  // With `replace`: the user's protection key, when it was missing and this set-up made it
  // anew (files protected with the old key, the player build's sign-in among them, no
  // longer open).
  std::optional<std::filesystem::path> new_protection_key;
};

// Writes both files of `port` into `folder` (the host data folder; none:
// "Windows local app storage is unavailable."), creating the folder when it is missing.
// Before anything is written the host key must pass host_key_refusal, `credentials_json`
// must read as a SunshineCredentials object whose values pass sunshine_value_refusal, and
// the folder must pass check_host_folder_for_setup. Then, holding the folder's set-up lock
// (waiting up to `lock_wait` for another set-up) until both files are read back, it removes
// what a killed set-up left there and looks at the files already there: with `keep`, a file
// that opens to the same content is left unchanged, while any other file at either name
// refuses the whole set-up with a message naming its path; with `replace`, whether the
// host key file held the same key is noted. Then both new files are protected and written
// whole beside their names before either is put in place; when the second cannot be put in
// place, or the gateway's own reader does not take both back as they were meant, each file
// gets back what it held before. So a failure changes neither file, unless giving one back
// failed too: the message then names it and says what to restart. The first protection may
// make the user's protection key, where it is missing; with `replace` the result, or the
// message of a failure, says so (a key is never removed: the player build may use it
// already). The result names the paths, never a secret.
Result<HostSetupResult> write_host_files(const std::optional<std::filesystem::path>& folder,
                                         std::string_view host_key, std::string_view credentials_json,
                                         std::uint16_t port, ExistingHostFiles existing,
                                         std::chrono::milliseconds lock_wait = kSetupLockWait);

// What to restart once files that a running gateway read at its start have changed: the
// gateway of `port`, or, when the host key is another one (or the file held none that
// opened), every gateway of the PC, since they share the key.
std::string restart_after_replace(std::uint16_t port, bool same_host_key);

// That the protection key at `path` was missing and a new one was made there, and what that
// costs the player build.
std::string new_protection_key_message(const std::filesystem::path& path);

// The message when a file at `path` stops a set-up that may not replace it.
std::string host_file_exists_message(const std::filesystem::path& path);

// The message when the host key file at `path` opens to a key other than the one entered.
// The key is one for the whole PC: replacing it affects every port's gateway.
std::string other_host_key_message(const std::filesystem::path& path);

// What a file that does not open for this user means, for the set-up's own output: which
// key protects the files, and that a file protected with another (lost) key must be
// written anew. When the key itself is missing: its path, that putting it back (if it was
// moved) opens the files again, and only then --replace and what a new key costs.
std::string protection_key_hint();

// The state of one host file as the gateway would find it.
enum class HostFileState {
  ready,             // there, opens for this user, and its content is what the gateway needs
  missing,           // nothing at the name
  unreadable,        // the system refused to read it, or it is not a regular file or too large
  damaged,           // it does not open for this user (another user's, or altered)
  not_utf8,          // the host key is not UTF-8
  empty_key,         // the host key is empty
  bad_credentials,   // the credentials are not a SunshineCredentials JSON object
  unusable_value,    // the gateway reads it, but its value cannot work (a blank at the key's
                     // end, a control character, an empty user name or password): an older
                     // set-up let such values in
};

struct HostFileCheck {
  std::filesystem::path path;
  HostFileState state = HostFileState::missing;
  // Why it is not ready, in the words the gateway would use (never a secret); empty when ready.
  std::string detail;
};

struct HostFilesCheck {
  HostFileCheck host_key;
  HostFileCheck credentials;
  // Why the folder may not hold the gateway's files (unsafe_host_folder); none when it may.
  std::optional<std::string> folder_problem;
  bool ready() const {
    return !folder_problem && host_key.state == HostFileState::ready &&
           credentials.state == HostFileState::ready;
  }
};

// Reads both files of `port` from `folder` as the gateway does, each on its own (a
// missing host key does not hide the state of the credentials), and judges their values
// as the set-up would. Plain bytes are wiped as soon as they are judged. Fails only when
// there is no folder.
Result<HostFilesCheck> check_host_files(const std::optional<std::filesystem::path>& folder, std::uint16_t port);

// One line for a file's state: "<path>: <state>[: <detail>]".
std::string describe_host_file(const HostFileCheck& check);

}  // namespace tavrin::gateway
