#pragma once
// One gateway per port on this PC, whatever data folder or user it runs with. A second one
// would bind an endpoint of its own and register it for the same port, so the account
// service would hand players whichever endpoint registered last, and two job loops would
// answer the same pairing jobs. The port is Sunshine's: one Sunshine listens on 127.0.0.1:P,
// and one gateway serves it.
//
// The lock is a name in the abstract Unix-socket namespace, "tavrin-gateway-<port>", bound
// and listening. It is no file: no folder has to take it (a read-only one, or the other data
// folder that a service's environment names), no permission keeps another user's gateway
// from meeting it, and the kernel drops the name with the socket however the process ends.
// Abstract names are per network namespace, which is exactly the reach of the 127.0.0.1:P
// that the gateway serves: a gateway in another network namespace serves another Sunshine.
// Any local process could take the name first, as it could take Sunshine's port; the refusal
// then names that process.
#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.h"

namespace tavrin::gateway {

// The lock's name in the abstract namespace (without the leading NUL): "tavrin-gateway-<port>".
std::string gateway_lock_name(std::uint16_t port);

// Why the lock of a port was not had.
struct GatewayLockRefusal {
  enum class Kind {
    held,         // another process holds it
    unavailable,  // the system would not make the lock (no socket, say)
  };
  Kind kind = Kind::held;
  std::uint16_t port = 0;
  long pid = 0;        // held: the holder's process; 0 when it cannot be told
  std::string reason;  // unavailable: the system's error text

  // held: "Another gateway for port <port> is running already (process <pid>)." (without
  // the process when it cannot be told); unavailable: the reason.
  std::string message() const;
};

// The lock of one port, held until the object goes.
class GatewayLock {
 public:
  // Takes the lock of `port`. Whatever connects to its name is turned away on `executor`
  // (the holder is told to a second gateway when it connects, which reads nothing): a few
  // at a time, then a pause, so that callers who connect over and over cost the holder next
  // to nothing. Must go on the thread that runs `executor`.
  static Expected<GatewayLock, GatewayLockRefusal> take(std::uint16_t port, const asio::any_io_executor& executor);

  GatewayLock(GatewayLock&&) = default;
  GatewayLock& operator=(GatewayLock&&) = delete;
  ~GatewayLock();

  struct Held;

 private:
  explicit GatewayLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

}  // namespace tavrin::gateway
