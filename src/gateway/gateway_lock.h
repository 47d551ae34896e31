#pragma once
// One gateway per port and data folder. A second one would bind an endpoint of its own and
// register it for the same port, so the account service would hand players whichever
// endpoint registered last, and two job loops would answer the same pairing jobs.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/expected.h"
#include "platform/unique_fd.h"

namespace tavrin::gateway {

// The lock file of `port` in the host data folder: "gateway-<port>.lock".
std::filesystem::path gateway_lock_path(const std::filesystem::path& folder, std::uint16_t port);

// A gateway already serving the port from the same folder.
struct GatewayRunning {
  long pid = 0;  // 0 when it ended while it was asked
  std::uint16_t port = 0;
  // "Another gateway for port <port> is running already (process <pid>)."
  std::string message() const;
};

// Takes the port's lock for as long as the returned descriptor stays open (a record lock,
// which the system drops when the process ends, however it ends). Fails when another
// process holds it. A folder where the lock file cannot be made (read-only) gives no lock
// rather than no gateway: that folder's owner runs one gateway by hand.
Expected<platform::UniqueFd, GatewayRunning> lock_gateway_port(const std::filesystem::path& folder,
                                                                std::uint16_t port);

}  // namespace tavrin::gateway
