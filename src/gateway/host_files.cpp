#include "gateway/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/wipe.h"
#include "platform/data_protection.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "records/readers.h"
#include "storage/file_io.h"
#include "storage/utf8_check.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;

// A file that did not open: its message, and what the line of the step that read it adds.
struct NotOpened {
  std::string message;
  std::string detail;
};

// The whole file, opened for the current user. A missing file is a failure like any other
// that the system reports. Opening never makes a protection key: when the key is missing
// (moved away, or under another data folder), the detail names where it was looked for.
Expected<std::vector<std::uint8_t>, NotOpened> open_protected_file(const fs::path& path) {
  auto sealed = storage::read_regular_file(path, kHostFileSizeLimit);
  if (!sealed) {
    return Unexpected(
        NotOpened{storage::refusal_text(sealed.error(), host_file_unusable_message(path.filename().string())), {}});
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size());
  auto plain = platform::apply_dpapi(bytes, platform::DpapiMode::Unprotect);
  if (!plain) {
    std::string detail;
    if (auto key = platform::missing_user_protection_key()) {
      detail = ": the protection key " + key->string() + " is missing";
    }
    return Unexpected(NotOpened{std::move(plain).error(), std::move(detail)});
  }
  return std::move(*plain);
}

// The reader quotes the value it met ("invalid type: integer `1234`, expected a string",
// "invalid type: string \"hunter2\", expected struct SunshineCredentials"); from the
// credentials file that value may be the password, and the message goes to standard error.
// The quoted value is left out, whatever its kind; the rest is kept.
std::string without_quoted_value(std::string message) {
  std::size_t at = 0;
  if (message.starts_with("invalid type: ")) {
    at = std::string_view("invalid type: ").size();
  } else if (message.starts_with("invalid value: ")) {
    at = std::string_view("invalid value: ").size();
  } else {
    return message;
  }
  const std::string_view rest = std::string_view(message).substr(at);
  for (std::string_view kind : {"integer", "floating point", "boolean"}) {
    if (!rest.starts_with(kind) || !rest.substr(kind.size()).starts_with(" `")) continue;
    const std::size_t open = at + kind.size();
    const std::size_t close = message.find('`', open + 2);
    if (close == std::string::npos) return message;
    message.erase(open, close + 1 - open);
    return message;
  }
  if (rest.starts_with("string \"")) {
    // The text is escaped: a quotation mark inside it follows a backslash.
    const std::size_t open = at + std::string_view("string").size();
    for (std::size_t i = open + 2; i < message.size(); ++i) {
      if (message[i] == '\\') {
        ++i;
      } else if (message[i] == '"') {
        message.erase(open, i + 1 - open);
        return message;
      }
    }
  }
  return message;
}

void wipe(std::vector<std::uint8_t>& bytes) { wipe_vector(bytes); }

}  // namespace

std::string host_file_unusable_message(std::string_view file_name) {
  return "The host file " + std::string(file_name) + " is too large or is not a regular file.";
}

std::string credentials_error_text(std::string reader_message) {
  return without_quoted_value(std::move(reader_message));
}

std::string sunshine_credentials_file_name(std::uint16_t port) {
  if (port == kDefaultPort) return "sunshine-pairing.dpapi";
  return "sunshine-pairing-" + std::to_string(port) + ".dpapi";
}

Result<HostSecrets> read_host_secrets(const std::optional<fs::path>& folder, std::uint16_t port) {
  auto secrets = read_host_secrets_or_failed_step(folder, port);
  if (!secrets) return fail(std::move(secrets.error().message));
  return std::move(*secrets);
}

Expected<HostSecrets, HostSecretsFailure> read_host_secrets_or_failed_step(const std::optional<fs::path>& folder,
                                                                           std::uint16_t port) {
  if (!folder) {
    return Unexpected(HostSecretsFailure{
        std::string(kLocalStorageUnavailableMessage),
        "cannot find the data folder (none of LOCALAPPDATA, XDG_DATA_HOME and HOME holds an absolute path, "
        "and the user has no home folder)"});
  }

  const fs::path key_path = *folder / kHostKeyFileName;
  auto key_failed = [&](std::string message, const std::string& detail = {}) {
    return Unexpected(
        HostSecretsFailure{std::move(message), "cannot read the host key " + key_path.string() + detail});
  };
  auto key_bytes = open_protected_file(key_path);
  if (!key_bytes) return key_failed(std::move(key_bytes.error().message), key_bytes.error().detail);
  std::string key_text(key_bytes->begin(), key_bytes->end());
  wipe(*key_bytes);
  if (auto error = storage::utf8_error(key_text)) {
    wipe(key_text);
    return key_failed(std::move(*error));
  }
  if (key_text.empty()) return key_failed(std::string(kEmptyHostKeyMessage));
  auto host_key = share_host_key(key_text);

  const fs::path credentials_path = *folder / sunshine_credentials_file_name(port);
  auto credentials_failed = [&](std::string message, const std::string& detail = {}) {
    return Unexpected(HostSecretsFailure{std::move(message),
                                         "cannot read the Sunshine credentials " + credentials_path.string() + detail});
  };
  auto plain = open_protected_file(credentials_path);
  if (!plain) return credentials_failed(std::move(plain.error().message), plain.error().detail);
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto credentials = records::json_read_sunshine_credentials(text);
  wipe(*plain);
  if (!credentials) return credentials_failed(without_quoted_value(std::move(credentials).error()));
  return HostSecrets{std::move(host_key), share_credentials(*credentials)};
}

Result<void> write_online_marker(const fs::path& folder) {
  const fs::path path = folder / kGatewayMarkerFileName;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(platform::last_os_error_text());
  if (auto error = storage::write_all(fd.get(), "online")) return fail(storage::file_error_text(error));
  return {};
}

}  // namespace tavrin::gateway
