/*
 * Copies each secret into a heap object whose deleter wipes its bytes before freeing it, then
 * wipes the caller's source, so the shared copy is the only one left.
 */
#include "gateway/host_key.h"

#include "base/wipe.h"

namespace tavrin::gateway {

SharedHostKey share_host_key(std::string& text) {
  SharedHostKey key(new tunnel::HostKey(text), [](const tunnel::HostKey* key) {
    // The deleter receives a const pointer, so constness is cast away to zero the bytes before
    // delete.
    auto* owned = const_cast<tunnel::HostKey*>(key);
    wipe(*owned);
    delete owned;
  });
  wipe(text);
  return key;
}

SharedCredentials share_credentials(records::SunshineCredentials& plain) {
  SharedCredentials credentials(new records::SunshineCredentials(plain), [](const records::SunshineCredentials* shared) {
    auto* owned = const_cast<records::SunshineCredentials*>(shared);
    wipe(*owned);
    delete owned;
  });
  wipe(plain);
  return credentials;
}

void wipe(std::string& text) { wipe_string(text); }

void wipe(records::SunshineCredentials& credentials) {
  wipe(credentials.username);
  wipe(credentials.password);
}

}  // namespace tavrin::gateway
