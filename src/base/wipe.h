#pragma once
// Overwriting secrets before their memory is given back.
//
// A plain copy of a token or credential is overwritten with zeros once it has served.
// Moving a std::string is not enough to leave none behind: a text of up to 15 bytes lives
// in the string's own inline buffer, and a move copies those bytes and leaves them where
// they were. So every way a secret leaves a string goes through these helpers.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler cannot leave out.
inline void wipe_bytes(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

// Overwrites the whole buffer of `text` and leaves it empty. The bytes between its length and
// its capacity are covered too: a shorter later content, or a move out of a short string, can
// leave earlier bytes there.
inline void wipe_string(std::string& text) {
  text.resize(text.capacity());
  wipe_bytes(text.data(), text.size());
  text.clear();
}

// The same for a byte buffer, its spare capacity included.
inline void wipe_vector(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  wipe_bytes(bytes.data(), bytes.size());
  bytes.clear();
}

// Moves the text out of `source` and wipes what the move leaves there (the inline buffer
// of a short text). The result is moved straight from `source` into the caller's object:
// returning a named local instead would leave its elision to the compiler, and a move out
// of that local would leave a short text's bytes behind in it. The wipe runs when the
// guard is destroyed, after the returned object has been made.
[[nodiscard]] inline std::string take_secret(std::string& source) {
  struct WipeAfterReturn {
    std::string& text;
    ~WipeAfterReturn() { wipe_string(text); }
  } wipe_after{source};
  return std::move(source);
}

// Makes room for at least `capacity` bytes in `text`, keeping its content. A plain reserve
// (or an append) that grows the buffer copies the text to a new one and frees the old with
// its bytes in it, those past the text's length included; here the old one is wiped before
// it goes back.
inline void reserve_secret(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  wipe_string(text);
  text = std::move(grown);  // the wiped buffer goes back (through `grown`)
}

// Appends `more` to `text`, growing the buffer as reserve_secret does (at least twofold, as
// an append would).
inline void append_secret(std::string& text, std::string_view more) {
  if (more.size() > text.capacity() - text.size()) {
    reserve_secret(text, std::max(text.size() + more.size(), 2 * text.capacity()));
  }
  text.append(more);
}

// How much of the stack below its caller wipe_stack_below clears: far more than the deepest
// call chain that handles a secret (a JSON read and a file's protection take a few KiB).
inline constexpr std::size_t kStackWipeSize = 64 * 1024;

// Overwrites the stack below the caller's frame, where functions that have returned left
// their locals, and the processor's vector registers. Whatever the care taken with named
// objects, a short text's bytes are copied on the way into temporaries (a reader's result, a
// moved std::string's inline buffer, an Expected holding a record) that end without a wipe,
// in code that never knew it held a secret; and a copy through the vector registers leaves
// its last bytes there, for the next lazy binding of a library function (which saves them
// all on the stack) to write out again. A program that held secrets calls this once they
// are done with, from a frame above every call that handled them (its main).
void wipe_stack_below();

// A secret text that leaves no copy behind: its bytes are wiped when it is destroyed or
// given a new value, and a move wipes the object it moves from. Made from a std::string
// rvalue it wipes that string too. Copies are copies: each wipes itself in turn.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string&& text) : text_(take_secret(text)) {}
  SecretText(const std::string& text) : text_(text) {}
  SecretText(std::string_view text) : text_(text) {}
  SecretText(const char* text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(take_secret(other.text_)) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe_string(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe_string(text_);
      text_ = std::move(other.text_);  // not from a temporary, which would keep the bytes
      wipe_string(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe_string(text_); }

  const std::string& text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Wipes the text now rather than at the end of the object's life.
  void wipe() { wipe_string(text_); }

  friend bool operator==(const SecretText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace tavrin
