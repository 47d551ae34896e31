#include "gateway/host_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <system_error>

#include "gateway/host_files.h"
#include "gateway/host_key.h"
#include "gateway/host_setup_values.h"
#include "json/messages.h"
#include "json/writer.h"
#include "platform/data_protection.h"
#include "records/readers.h"
#include "storage/file_io.h"
#include "storage/file_set_replacement.h"
#include "storage/utf8_check.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A file's plain content as the gateway would open it, or the state that stops it.
struct Opened {
  std::vector<std::uint8_t> plain;  // wiped by the holder
  HostFileState state = HostFileState::ready;
  std::string detail;
};

Opened open_host_file(const fs::path& path) {
  Opened opened;
  auto sealed = storage::read_regular_file(path, kHostFileSizeLimit);
  if (!sealed) {
    const auto& refusal = sealed.error();
    if (refusal.kind == storage::FileReadRefusal::Kind::system &&
        refusal.error == std::errc::no_such_file_or_directory) {
      opened.state = HostFileState::missing;
      return opened;
    }
    opened.state = HostFileState::unreadable;
    opened.detail = storage::refusal_text(refusal, host_file_unusable_message(path.filename().string()));
    return opened;
  }
  auto plain = platform::apply_dpapi(bytes_of(*sealed), platform::DpapiMode::Unprotect);
  if (!plain) {
    opened.state = HostFileState::damaged;
    opened.detail = plain.error();
    return opened;
  }
  opened.plain = std::move(*plain);
  return opened;
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the credentials in `text` into `out`, or gives the reader's message without the
// value it quotes. A value that is not UTF-8 is named plainly: the reader's line and
// column would tell the length of what comes before it, the password perhaps.
Result<void> read_credentials(std::string_view text, records::SunshineCredentials& out) {
  if (storage::utf8_error(text)) return fail(std::string("The Sunshine user name or password is not UTF-8."));
  auto credentials = records::json_read_sunshine_credentials(text);
  if (!credentials) {
    std::string message = std::move(credentials).error();
    if (message.starts_with(json::syntax::invalid_unicode)) {
      return fail(std::string("The Sunshine user name or password is not UTF-8."));
    }
    return fail(credentials_error_text(std::move(message)));
  }
  // Copied, then wiped where it was read: a move would leave a short value's bytes behind.
  out = *credentials;
  wipe(*credentials);
  return {};
}

// Wipes the credentials it guards when it goes.
struct WipeOnExit {
  records::SunshineCredentials& credentials;
  ~WipeOnExit() { wipe(credentials); }
};

bool same_credentials(const records::SunshineCredentials& a, const records::SunshineCredentials& b) {
  return a.username == b.username && a.password == b.password;
}

// With `keep`: whether the file at `path` already holds what `holds_wanted` accepts
// (true), is absent (false), or stops the set-up (a failure naming the path, in
// `differs`'s words when it opens to other content).
template <typename Accept>
Result<bool> existing_file_matches(const fs::path& path, Accept holds_wanted, const std::string& differs) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(path.string() + ": " + storage::file_error_text(std::error_code(errno, std::generic_category())));
  }
  Opened opened = open_host_file(path);
  const bool same = opened.state == HostFileState::ready && holds_wanted(text_of(opened.plain));
  wipe_vector(opened.plain);
  if (same) return true;
  if (opened.state == HostFileState::damaged) {
    return fail(path.string() + " does not open for this user: " + opened.detail + " " + protection_key_hint());
  }
  if (opened.state == HostFileState::ready) return fail(differs);
  return fail(host_file_exists_message(path));
}

// Protects `plain` and writes it beside `path`, not yet in place; a failure names the path.
Result<void> add_protected(storage::FileSetReplacement& files, const fs::path& path, std::string_view plain) {
  auto sealed = platform::apply_dpapi(bytes_of(plain), platform::DpapiMode::Protect);
  if (!sealed) return fail(path.string() + ": " + sealed.error());
  if (auto added = files.add(path, text_of(*sealed), storage::FileAccess::owner_only); !added) {
    return fail(path.string() + ": " + added.error());
  }
  return {};
}

// A file that a failed set-up changed all the same, as the owner is told of it.
std::string changed_file_message(const storage::ChangedFile& file) {
  if (file.was_there) {
    return file.path.string() + " was changed all the same: putting back what it held failed: " + file.error;
  }
  return file.path.string() + " was written all the same: removing it again failed: " + file.error;
}

}  // namespace

HostFilePaths host_file_paths(const fs::path& folder, std::uint16_t port) {
  return {folder / kHostKeyFileName, folder / sunshine_credentials_file_name(port)};
}

Result<void> create_host_data_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    if (auto parents = storage::create_directory_tree(folder.parent_path()); !parents) {
      return fail(folder.parent_path().string() + ": " + parents.error());
    }
  }
  // 0700 whatever the umask: one that takes the owner's own bits would leave a folder that
  // its owner cannot write or enter.
  if (auto made = storage::create_directory_tree(folder); !made) return fail(folder.string() + ": " + made.error());
  return {};
}

Result<void> write_protected_host_file(const fs::path& path, std::string_view plain) {
  auto sealed = platform::apply_dpapi(bytes_of(plain), platform::DpapiMode::Protect);
  if (!sealed) return fail(std::move(sealed).error());
  return storage::replace_file_durably(path, text_of(*sealed), storage::FileAccess::owner_only);
}

SecretText sunshine_credentials_json(std::string_view username, std::string_view password) {
  // Each byte takes at most six when escaped (\u00xx); the rest is the object's frame.
  std::string text;
  text.reserve(6 * (username.size() + password.size()) + 32);
  json::Writer(text).begin_object().key("password").string(password).key("username").string(username).end_object();
  return SecretText(std::move(text));
}

std::string restart_after_replace(std::uint16_t port, bool same_host_key) {
  const std::string unit = "tavrin-gateway@" + std::to_string(port);
  if (same_host_key) {
    return "A gateway already running for port " + std::to_string(port) +
           " must be restarted to read the new files: systemctl --user restart " + unit;
  }
  return "The host key file was written anew, and the host key is shared by every port of this PC: every gateway "
         "already running on this PC must be restarted to read the new files: systemctl --user restart "
         "'tavrin-gateway@*'";
}

std::string new_protection_key_message(const fs::path& path) {
  return "The protection key " + path.string() +
         " was missing: a new one was made there, with which the player build's sign-in saved on this account no "
         "longer opens (sign in there again).";
}

std::string host_file_exists_message(const fs::path& path) {
  return path.string() + " is there already; run the set-up with --replace to replace it.";
}

std::string other_host_key_message(const fs::path& path) {
  return path.string() +
         " holds another host key; the host key is shared by every port of this PC: --replace changes it for all of "
         "them, whose gateways must then be restarted.";
}

std::string protection_key_hint() {
  // A key that is missing may only have been moved (or be under another data folder): put
  // back, it opens every file again, while --replace would make a new one and lose them for
  // good, the player build's saved sign-in too.
  if (auto missing = platform::missing_user_protection_key()) {
    return "The protection key " + missing->string() +
           " is missing. If it was moved, put it back there: the files open again. Only if it is lost, run the "
           "set-up with --replace: it makes a new key, with which the player build's sign-in saved on this account "
           "no longer opens either (sign in there again).";
  }
  const auto key_file = platform::user_protection_key_file();
  const std::string key = key_file ? "the key in " + key_file->string() : std::string("this user's protection key");
  return "The host files are protected with " + key +
         "; a file protected with another key (another user's, or one that was lost) can never be opened again: "
         "run the set-up with --replace to write it anew.";
}

Result<HostSetupResult> write_host_files(const std::optional<fs::path>& folder, std::string_view host_key,
                                         std::string_view credentials_json, std::uint16_t port,
                                         ExistingHostFiles existing, std::chrono::milliseconds lock_wait) {
  if (!folder) return fail(std::string(kLocalStorageUnavailableMessage));
  // Everything is judged before anything is written.
  if (auto refusal = host_key_refusal(host_key)) return fail(std::move(*refusal));
  records::SunshineCredentials wanted;
  WipeOnExit wipe_wanted{wanted};
  if (auto read = read_credentials(credentials_json, wanted); !read) return fail(std::move(read).error());
  if (auto refusal = sunshine_credentials_refusal(wanted)) return fail(std::move(*refusal));
  if (auto usable = check_host_folder_for_setup(*folder); !usable) return fail(std::move(usable).error());

  if (auto created = create_host_data_folder(*folder); !created) return fail(std::move(created).error());
  // Made just now, or there already: either way no one else may change it.
  if (auto unsafe = unsafe_host_folder(*folder)) return fail(std::move(*unsafe));
  // From the look at what is there to the read back, no other set-up changes the files.
  auto lock = SetupLock::take(*folder, lock_wait);
  if (!lock) return fail(std::move(lock).error());
  remove_setup_leftovers(*folder);

  const HostFilePaths paths = host_file_paths(*folder, port);
  HostSetupResult result{{paths.host_key}, {paths.credentials}};
  if (existing == ExistingHostFiles::keep) {
    auto key_kept = existing_file_matches(
        paths.host_key, [&](std::string_view plain) { return plain == host_key; },
        other_host_key_message(paths.host_key));
    if (!key_kept) return fail(std::move(key_kept).error());
    auto credentials_kept = existing_file_matches(
        paths.credentials,
        [&](std::string_view plain) {
          records::SunshineCredentials held;
          WipeOnExit wipe_held{held};
          return read_credentials(plain, held) && same_credentials(held, wanted);
        },
        host_file_exists_message(paths.credentials));
    if (!credentials_kept) return fail(std::move(credentials_kept).error());
    result.host_key.unchanged = result.host_key.held_before = *key_kept;
    result.credentials.unchanged = result.credentials.held_before = *credentials_kept;
  } else {
    // Replaced either way; whether the key is another one tells which gateways must restart.
    Opened key = open_host_file(paths.host_key);
    result.host_key.held_before = key.state == HostFileState::ready && text_of(key.plain) == host_key;
    wipe_vector(key.plain);
  }

  // Both new files are protected and written whole before either changes; the first
  // protection makes the user's protection key where it is missing. The player build may
  // use that key as soon as it is there, so a set-up that fails after this keeps it.
  const std::optional<fs::path> missing_key = platform::missing_user_protection_key();
  storage::FileSetReplacement files;
  Result<void> added;
  if (!result.host_key.unchanged) added = add_protected(files, paths.host_key, host_key);
  if (added && !result.credentials.unchanged) added = add_protected(files, paths.credentials, credentials_json);
  if (missing_key && existing == ExistingHostFiles::replace && !platform::missing_user_protection_key()) {
    result.new_protection_key = missing_key;
  }

  // A failure's message, then each file it changed all the same and what to restart for
  // it, then the protection key it made.
  auto failed = [&](std::string message, const std::vector<storage::ChangedFile>& changed) {
    bool restart = false;
    bool same_host_key = true;
    for (const storage::ChangedFile& file : changed) {
      message += "\n" + changed_file_message(file);
      // A running gateway may hold what was there; a file made anew none ever read.
      if (!file.was_there) continue;
      restart = true;
      if (file.path == paths.host_key && !result.host_key.held_before) same_host_key = false;
    }
    if (restart) message += "\n" + restart_after_replace(port, same_host_key);
    if (result.new_protection_key) message += "\n" + new_protection_key_message(*result.new_protection_key);
    return Result<HostSetupResult>(fail(std::move(message)));
  };
  if (!added) return failed(std::move(added).error(), {});
  if (auto placed = files.put_in_place(); !placed) {
    return failed(placed.error().path.string() + ": " + placed.error().error, placed.error().left_changed);
  }

  // Done only once the gateway's own reader takes both back as they were meant.
  auto secrets = read_host_secrets(folder, port);
  if (!secrets) return failed("The gateway cannot read the files just written: " + secrets.error(), files.put_back());
  if (*secrets->host_key != host_key || !same_credentials(*secrets->sunshine, wanted)) {
    return failed("The files just written do not read back as they were written.", files.put_back());
  }
  return result;
}

Result<HostFilesCheck> check_host_files(const std::optional<fs::path>& folder, std::uint16_t port) {
  if (!folder) return fail(std::string(kLocalStorageUnavailableMessage));
  const HostFilePaths paths = host_file_paths(*folder, port);
  HostFilesCheck check{{paths.host_key}, {paths.credentials}};

  check.folder_problem = unsafe_host_folder(*folder);

  Opened key = open_host_file(paths.host_key);
  check.host_key.state = key.state;
  check.host_key.detail = std::move(key.detail);
  if (key.state == HostFileState::ready) {
    const std::string_view text = text_of(key.plain);
    if (auto refusal = host_key_refusal(text)) {
      // The gateway takes any UTF-8 but the empty key; the set-up's refusals beyond those
      // mark a key that it reads but that cannot work.
      check.host_key.state = text.empty()                  ? HostFileState::empty_key
                             : storage::utf8_error(text) ? HostFileState::not_utf8
                                                         : HostFileState::unusable_value;
      check.host_key.detail = std::move(*refusal);
    }
  }
  wipe_vector(key.plain);

  Opened credentials = open_host_file(paths.credentials);
  check.credentials.state = credentials.state;
  check.credentials.detail = std::move(credentials.detail);
  if (credentials.state == HostFileState::ready) {
    records::SunshineCredentials read;
    WipeOnExit wipe_read{read};
    if (auto readable = read_credentials(text_of(credentials.plain), read); !readable) {
      check.credentials.state = HostFileState::bad_credentials;
      check.credentials.detail = std::move(readable).error();
    } else if (auto refusal = sunshine_credentials_refusal(read)) {
      check.credentials.state = HostFileState::unusable_value;
      check.credentials.detail = std::move(*refusal);
    }
  }
  wipe_vector(credentials.plain);
  return check;
}

std::string describe_host_file(const HostFileCheck& check) {
  std::string line = check.path.string() + ": ";
  switch (check.state) {
    case HostFileState::ready: return line + "ready";
    case HostFileState::missing: return line + "missing";
    case HostFileState::unreadable: line += "cannot be read"; break;
    case HostFileState::damaged: line += "does not open for this user"; break;
    case HostFileState::not_utf8: line += "not UTF-8"; break;
    case HostFileState::empty_key: line += "empty"; break;
    case HostFileState::bad_credentials: line += "not Sunshine's user name and password"; break;
    case HostFileState::unusable_value: line += "cannot work"; break;
  }
  if (!check.detail.empty()) line += ": " + check.detail;
  return line;
}

}  // namespace tavrin::gateway
