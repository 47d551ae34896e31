#include "gateway/host_key.h"

#include <openssl/crypto.h>

namespace tavrin::gateway {

HostKey::~HostKey() { wipe(text_); }

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace tavrin::gateway
