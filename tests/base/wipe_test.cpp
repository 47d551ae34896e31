// Wiping secrets: every byte a secret leaves behind, in a string's inline buffer too.
#include "base/wipe.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "fixtures/run_async.h"

namespace tavrin {
namespace {

// A short secret lives in the string's inline buffer, a long one on the heap.
const std::string kShort = "host-key-7";
const std::string kLong = "host-key-0123456789abcdef0123456789abcdef";

// Whether `memory` still holds the secret, or all of it but its first byte (which an
// emptied string overwrites with its terminating zero).
bool holds(const void* memory, std::size_t size, std::string_view secret) {
  return std::string_view(static_cast<const char*>(memory), size).find(secret.substr(1)) != std::string_view::npos;
}

// Whether the string's whole buffer, up to its capacity, is zero.
bool all_zero(const std::string& text) {
  for (std::size_t i = 0; i <= text.capacity(); ++i)
    if (text.data()[i] != '\0') return false;
  return true;
}

// An object built in storage of the test's own, so that its bytes can be read after it has
// been moved from or destroyed.
template <class T>
struct Storage {
  alignas(T) unsigned char bytes[sizeof(T)];
  template <class... Args>
  T& make(Args&&... args) {
    return *new (bytes) T(std::forward<Args>(args)...);
  }
  bool holds(std::string_view secret) const { return tavrin::holds(bytes, sizeof bytes, secret); }
};

TEST(Wipe, CoversTheWholeBufferOfShortAndLongTexts) {
  for (const std::string& secret : {kShort, kLong}) {
    std::string text = secret;
    text.resize(3);  // bytes beyond the length are covered too
    const char* buffer = text.data();
    wipe_string(text);
    EXPECT_TRUE(text.empty()) << secret;
    EXPECT_EQ(text.data(), buffer) << secret;  // the same buffer, now zero
    EXPECT_TRUE(all_zero(text)) << secret;
  }
  std::vector<std::uint8_t> bytes(kLong.begin(), kLong.end());
  bytes.resize(4);
  const std::uint8_t* start = bytes.data();
  wipe_vector(bytes);
  EXPECT_TRUE(bytes.empty());
  for (std::size_t i = 0; i < kLong.size(); ++i) ASSERT_EQ(start[i], 0u) << i;
}

TEST(Wipe, TakingASecretLeavesNothingInTheSource) {
  for (const std::string& secret : {kShort, kLong}) {
    Storage<std::string> source;
    std::string& text = source.make(secret);
    std::string taken = take_secret(text);
    EXPECT_EQ(taken, secret);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(source.holds(secret)) << secret;
    EXPECT_TRUE(all_zero(text)) << secret;
    text.~basic_string();
  }
}

// Growing a secret's buffer keeps its text; whether the buffer it leaves is wiped is seen in
// what the program frees (tests/account/secret_residue_test.cpp).
TEST(Wipe, GrowingASecretKeepsItsText) {
  std::string text;
  std::string expected;
  for (const std::string& piece : {kShort, kLong, kLong + kLong, std::string(1000, 'x'), kShort}) {
    const std::size_t capacity = text.capacity();
    append_secret(text, piece);
    expected += piece;
    EXPECT_EQ(text, expected);
    if (expected.size() > capacity) {
      EXPECT_GE(text.capacity(), 2 * capacity);  // grows as an append would
    }
  }
  reserve_secret(text, 5000);
  EXPECT_GE(text.capacity(), 5000u);
  EXPECT_EQ(text, expected);
  const char* buffer = text.data();
  reserve_secret(text, 10);  // never shrinks
  EXPECT_EQ(text.data(), buffer);
}

TEST(SecretText, MovesAndDropsLeaveNothingBehind) {
  for (const std::string& secret : {kShort, kLong}) {
    SCOPED_TRACE(secret);
    {  // made from a string that is moved in
      Storage<std::string> source;
      std::string& text = source.make(secret);
      SecretText kept(std::move(text));
      EXPECT_EQ(kept, secret);
      EXPECT_FALSE(source.holds(secret));
      text.~basic_string();
    }
    {  // moved from, by construction and by assignment
      Storage<SecretText> first, second;
      SecretText& a = first.make(secret);
      SecretText b(std::move(a));
      EXPECT_FALSE(first.holds(secret));
      EXPECT_TRUE(a.empty());
      SecretText& c = second.make("earlier");
      c = std::move(b);
      EXPECT_EQ(c, secret);
      EXPECT_TRUE(b.empty());
      a.~SecretText();
      c.~SecretText();
      EXPECT_FALSE(second.holds(secret));  // dropped: its inline buffer is zero too
    }
    {  // a copy is wiped on its own
      SecretText original(secret);
      Storage<SecretText> copy;
      copy.make(original).~SecretText();
      EXPECT_FALSE(copy.holds(secret));
      EXPECT_EQ(original, secret);
    }
    {  // wiped on request, in place
      SecretText text(secret);
      const char* buffer = text.text().data();
      const std::size_t capacity = text.text().capacity();
      text.wipe();
      EXPECT_TRUE(text.empty());
      EXPECT_FALSE(holds(buffer, capacity, secret));
    }
  }
}

// A coroutine takes its by-value parameters by moving them into its frame: the caller's
// argument object must keep nothing, short secrets included.
asio::awaitable<std::size_t> token_length(std::optional<SecretText> token) { co_return token ? token->size() : 0; }

TEST(SecretText, ACoroutineArgumentKeepsNothingOfTheSecret) {
  for (const std::string& secret : {kShort, kLong}) {
    Storage<std::optional<SecretText>> argument;
    auto& token = argument.make(std::in_place, secret);
    EXPECT_EQ(testing::run_async(token_length(std::move(token))), secret.size());
    EXPECT_FALSE(argument.holds(secret)) << secret;
    using Token = std::optional<SecretText>;
    token.~Token();
    EXPECT_FALSE(argument.holds(secret)) << secret;
  }
}

// Where leave_on_stack put its copy, in a frame that is gone once it returns.
[[maybe_unused]] volatile std::uintptr_t g_left_at = 0;

[[gnu::noinline, maybe_unused]] void leave_on_stack(std::string_view secret) {
  char copy[32] = {};
  std::memcpy(copy, secret.data(), std::min(secret.size(), sizeof copy));
  g_left_at = reinterpret_cast<std::uintptr_t>(copy);
  asm volatile("" : : "r"(copy) : "memory");
}

// Read in the caller's own frame: a call here would put its own frame over the copy.
[[gnu::always_inline, maybe_unused]] inline bool left_there(std::string_view secret) {
  const auto* at = reinterpret_cast<const volatile char*>(g_left_at);
  for (std::size_t i = 0; i < secret.size(); ++i)
    if (at[i] != secret[i]) return false;
  return true;
}

// A function that has returned leaves its locals where its frame was; a copy that no
// wipe reaches (a temporary inside a library) is gone only once that stack is cleared.
TEST(Wipe, TheStackBelowTheCallerIsCleared) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer may keep a function's locals on a stack of its own";
#else
  leave_on_stack(kShort);
  const bool before = left_there(kShort);
  wipe_stack_below();
  const bool after = left_there(kShort);
  EXPECT_TRUE(before);  // the copy was there to be wiped
  EXPECT_FALSE(after);
#endif
}

}  // namespace
}  // namespace tavrin
