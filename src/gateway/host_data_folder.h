#pragma once
// The gaming PC's own files (the host key, Sunshine's credentials, the online marker)
// live in one folder that the host's installer makes; nothing here creates it.
#include <filesystem>
#include <optional>

namespace tavrin::gateway {

inline constexpr const char* kHostDataFolderName = "TavrinControl";
// The host key: the gateway's bearer credential and the key of its connection tickets.
inline constexpr const char* kHostKeyFileName = "pairing-host.dpapi";
// Rewritten after each registration of the default port; only its last-write time counts.
inline constexpr const char* kGatewayMarkerFileName = "gateway.online";

// The folder named by LOCALAPPDATA joined with "TavrinControl"; nothing when the
// variable cannot be had. Each caller words that failure itself.
std::optional<std::filesystem::path> host_data_folder();

}  // namespace tavrin::gateway
