#pragma once
// The host credential: the bearer credential of the gateway's requests to the account
// service and the key of the connection-ticket check. One read-only copy is shared by the
// gateway loop, the job loop and every connection handler; its bytes are wiped when the
// last of them lets go.
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::gateway {

class HostKey {
 public:
  explicit HostKey(std::string text) : text_(std::move(text)) {}
  ~HostKey();
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

using SharedHostKey = std::shared_ptr<const HostKey>;

// Overwrites a string's bytes with zeros (in a way the compiler keeps) and empties it.
void wipe(std::string& text);

}  // namespace tavrin::gateway
