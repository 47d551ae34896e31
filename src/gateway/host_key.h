#pragma once
// The host credential: the bearer credential of the gateway's requests to the account
// service and the key of the connection-ticket check. One read-only copy is shared by the
// gateway loop, the job loop and every connection handler; its bytes are wiped when the
// last of them lets go.
#include <memory>
#include <string>

#include "records/records.h"
#include "tunnel/ticket.h"

namespace tavrin::gateway {

using SharedHostKey = std::shared_ptr<const tunnel::HostKey>;
using SharedCredentials = std::shared_ptr<const records::SunshineCredentials>;

// Secrets are copied and the source wiped, never moved: a moved short string leaves its
// bytes behind. The shared copy wipes its bytes when the last holder lets go.
SharedHostKey share_host_key(std::string& text);
SharedCredentials share_credentials(records::SunshineCredentials& plain);

// Overwrites a string's bytes with zeros (in a way the compiler keeps) and empties it.
void wipe(std::string& text);
void wipe(records::SunshineCredentials& credentials);

}  // namespace tavrin::gateway
