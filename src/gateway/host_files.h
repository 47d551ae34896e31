#pragma once
// The gaming PC's files in the host data folder: the protected host key, the protected
// credentials of the streaming host's web API (one file per gateway port) and the online
// marker that the host page reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "gateway/host_data_folder.h"
#include "gateway/host_key.h"
#include "records/records.h"

namespace tavrin::gateway {

inline constexpr std::string_view kLocalStorageUnavailableMessage = "Windows local app storage is unavailable.";
// An empty key would make every connection ticket signed with an empty key valid.
inline constexpr std::string_view kEmptyHostKeyMessage = "The host key of this PC is empty.";

inline constexpr std::uint16_t kDefaultPort = 39241;

// The most read of a protected host file: each holds a few hundred bytes; this bound only
// keeps whatever lies at the name from exhausting memory.
inline constexpr std::size_t kHostFileSizeLimit = 1024 * 1024;

// Answered when a host file is a FIFO, a device, a socket or larger than the limit.
std::string host_file_unusable_message(std::string_view file_name);

// "sunshine-pairing.dpapi" for the default port, else "sunshine-pairing-<port>.dpapi".
std::string sunshine_credentials_file_name(std::uint16_t port);

// What the gateway reads before it binds anything.
struct HostSecrets {
  SharedHostKey host_key;
  SharedCredentials sunshine;
};

// Reads and opens the host key, then the credentials file of `port`, from `folder` (none:
// kLocalStorageUnavailableMessage). The first failure ends the read with its message;
// plain bytes are wiped as soon as they have been taken apart. It never waits on what lies
// at a name and holds at most the size limit of a file.
Result<HostSecrets> read_host_secrets(const std::optional<std::filesystem::path>& folder, std::uint16_t port);

// A failed read_host_secrets: its message, and what could not be had, with its path
// ("cannot read the host key <path>"), for the owner to know which file to look at. A file
// that does not open while the protection key is missing names the key as well
// ("cannot read the host key <path>: the protection key <key path> is missing").
struct HostSecretsFailure {
  std::string message;
  std::string failed_step;
};
// read_host_secrets, telling which step failed.
Expected<HostSecrets, HostSecretsFailure> read_host_secrets_or_failed_step(
    const std::optional<std::filesystem::path>& folder, std::uint16_t port);

// Writes the six bytes "online" into the marker in place (created or truncated). Only
// the default port's gateway keeps the marker.
Result<void> write_online_marker(const std::filesystem::path& folder);

// The credentials reader's failure message as the gateway shows it: without the value it
// quotes, which may be the password.
std::string credentials_error_text(std::string reader_message);

}  // namespace tavrin::gateway
