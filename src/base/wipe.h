#pragma once
// Overwriting secrets before their memory is given back.
#include <openssl/crypto.h>

#include <string>

namespace tavrin {

// Overwrites the whole buffer of `text` and leaves it empty. The bytes between its length and
// its capacity are covered too: a shorter later content, or a move out of a short string, can
// leave earlier bytes there.
inline void wipe_string(std::string& text) {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace tavrin
