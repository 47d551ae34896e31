#include "gateway/host_key.h"

#include <openssl/crypto.h>

namespace tavrin::gateway {

SharedHostKey share_host_key(std::string text) {
  return SharedHostKey(new tunnel::HostKey(std::move(text)), [](const tunnel::HostKey* key) {
    auto* owned = const_cast<tunnel::HostKey*>(key);
    wipe(*owned);
    delete owned;
  });
}

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace tavrin::gateway
