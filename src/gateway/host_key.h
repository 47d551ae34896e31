#pragma once
// The host credential: the bearer credential of the gateway's requests to the account
// service and the key of the connection-ticket check. One read-only copy is shared by the
// gateway loop, the job loop and every connection handler; its bytes are wiped when the
// last of them lets go.
#include <memory>
#include <string>

#include "tunnel/ticket.h"

namespace tavrin::gateway {

using SharedHostKey = std::shared_ptr<const tunnel::HostKey>;

// Shares `text`; the shared copy wipes its bytes when it is released.
SharedHostKey share_host_key(std::string text);

// Overwrites a string's bytes with zeros (in a way the compiler keeps) and empties it.
void wipe(std::string& text);

}  // namespace tavrin::gateway
