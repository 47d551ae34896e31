#pragma once
// Protection of secrets at rest for the current user.
//
// The stand-in for the Windows data-protection API: AES-256-GCM under a random key that
// belongs to the user, kept in a file only that user may read. A blob protected under
// another key (another user's) or altered in any byte fails to open.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace tavrin::platform {

enum class DpapiMode { Protect, Unprotect };

inline constexpr std::string_view kDpapiFailureMessage = "Windows could not open your Tavrin credentials.";
inline constexpr std::string_view kDpapiTooLargeMessage = "out of range integral type conversion attempted";

// Protects or unprotects a buffer for the current user. Every failure of either
// direction gives kDpapiFailureMessage; a buffer of 2^32 bytes or more gives
// kDpapiTooLargeMessage and touches nothing. The first protect creates the user's key;
// unprotecting never does (a missing key is a failure).
Result<std::vector<std::uint8_t>> apply_dpapi(std::span<const std::uint8_t> data, DpapiMode mode);

// The same with the key kept in `key_file` (tests and tools pick their own).
Result<std::vector<std::uint8_t>> apply_dpapi_with_key_file(const std::filesystem::path& key_file,
                                                            std::span<const std::uint8_t> data,
                                                            DpapiMode mode);

// Where the current user's key lives: "tavrin-protect/user.key" in the local
// application-data folder; nothing when that folder cannot be had.
std::optional<std::filesystem::path> user_protection_key_file();

// That key file's path when nothing is there (moved away, lost, or not made yet): what it
// protected opens again only once it is back. None when something is there, or when the
// folder cannot be had.
std::optional<std::filesystem::path> missing_user_protection_key();

}  // namespace tavrin::platform
