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

#include "base/vector_registers.h"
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

// Copies `secret` `depth` bytes below its own frame (a local of a deep call chain).
[[gnu::noinline, maybe_unused]] void leave_on_stack(std::string_view secret, std::size_t depth) {
  auto* area = static_cast<char*>(__builtin_alloca(depth + 32));
  char* copy = area;  // the lowest address: `depth` bytes below the rest of the frame
  std::memcpy(copy, secret.data(), std::min<std::size_t>(secret.size(), 32));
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
// wipe reaches (a temporary inside a library) is gone only once that stack is cleared, as
// deep as the deepest call chain that handled a secret reaches.
TEST(Wipe, TheStackBelowTheCallerIsCleared) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer may keep a function's locals on a stack of its own";
#else
  for (const std::size_t depth : {std::size_t{0}, std::size_t{4096}, kStackWipeSize - 8192}) {
    leave_on_stack(kShort, depth);
    const bool before = left_there(kShort);
    wipe_stack_below();
    const bool after = left_there(kShort);
    EXPECT_TRUE(before) << depth;  // the copy was there to be wiped
    EXPECT_FALSE(after) << depth;
  }
#endif
}

#if defined(__x86_64__)
struct alignas(64) VectorRegisters {
  unsigned char bytes[kVectorRegistersSize];
};

// Fills every vector register, each as wide as the processor makes it (zmm0 to zmm31 with
// AVX-512, ymm0 to ymm15 with AVX, else xmm0 to xmm15), with `pattern`, then wipes and reads
// them back whole at once, before the compiler may use them for anything else. A wipe that
// clears only the low 128 bits (legacy SSE pxor) leaves the rest of each register as it was.
[[gnu::noinline]] void fill_wipe_and_read(const unsigned char (&pattern)[64], VectorRegisters& out) {
  const bool avx512 = __builtin_cpu_supports("avx512f");
  const bool avx = __builtin_cpu_supports("avx");
  // The compiler is not built for AVX or AVX-512: it uses no more than xmm0 to xmm15, whose
  // clobbers cover the registers it knows.
  if (avx512) {
    asm volatile(
        "vmovdqu64 (%0), %%zmm0\n\tvmovdqu64 (%0), %%zmm1\n\tvmovdqu64 (%0), %%zmm2\n\tvmovdqu64 (%0), %%zmm3\n\t"
        "vmovdqu64 (%0), %%zmm4\n\tvmovdqu64 (%0), %%zmm5\n\tvmovdqu64 (%0), %%zmm6\n\tvmovdqu64 (%0), %%zmm7\n\t"
        "vmovdqu64 (%0), %%zmm8\n\tvmovdqu64 (%0), %%zmm9\n\tvmovdqu64 (%0), %%zmm10\n\tvmovdqu64 (%0), %%zmm11\n\t"
        "vmovdqu64 (%0), %%zmm12\n\tvmovdqu64 (%0), %%zmm13\n\tvmovdqu64 (%0), %%zmm14\n\tvmovdqu64 (%0), %%zmm15\n\t"
        "vmovdqu64 (%0), %%zmm16\n\tvmovdqu64 (%0), %%zmm17\n\tvmovdqu64 (%0), %%zmm18\n\tvmovdqu64 (%0), %%zmm19\n\t"
        "vmovdqu64 (%0), %%zmm20\n\tvmovdqu64 (%0), %%zmm21\n\tvmovdqu64 (%0), %%zmm22\n\tvmovdqu64 (%0), %%zmm23\n\t"
        "vmovdqu64 (%0), %%zmm24\n\tvmovdqu64 (%0), %%zmm25\n\tvmovdqu64 (%0), %%zmm26\n\tvmovdqu64 (%0), %%zmm27\n\t"
        "vmovdqu64 (%0), %%zmm28\n\tvmovdqu64 (%0), %%zmm29\n\tvmovdqu64 (%0), %%zmm30\n\tvmovdqu64 (%0), %%zmm31" ::"r"(
            pattern)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "memory");
  } else if (avx) {
    asm volatile(
        "vmovdqu (%0), %%ymm0\n\tvmovdqu (%0), %%ymm1\n\tvmovdqu (%0), %%ymm2\n\tvmovdqu (%0), %%ymm3\n\t"
        "vmovdqu (%0), %%ymm4\n\tvmovdqu (%0), %%ymm5\n\tvmovdqu (%0), %%ymm6\n\tvmovdqu (%0), %%ymm7\n\t"
        "vmovdqu (%0), %%ymm8\n\tvmovdqu (%0), %%ymm9\n\tvmovdqu (%0), %%ymm10\n\tvmovdqu (%0), %%ymm11\n\t"
        "vmovdqu (%0), %%ymm12\n\tvmovdqu (%0), %%ymm13\n\tvmovdqu (%0), %%ymm14\n\tvmovdqu (%0), %%ymm15" ::"r"(
            pattern)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "memory");
  } else {
    asm volatile(
        "movdqu (%0), %%xmm0\n\tmovdqu (%0), %%xmm1\n\tmovdqu (%0), %%xmm2\n\tmovdqu (%0), %%xmm3\n\t"
        "movdqu (%0), %%xmm4\n\tmovdqu (%0), %%xmm5\n\tmovdqu (%0), %%xmm6\n\tmovdqu (%0), %%xmm7\n\t"
        "movdqu (%0), %%xmm8\n\tmovdqu (%0), %%xmm9\n\tmovdqu (%0), %%xmm10\n\tmovdqu (%0), %%xmm11\n\t"
        "movdqu (%0), %%xmm12\n\tmovdqu (%0), %%xmm13\n\tmovdqu (%0), %%xmm14\n\tmovdqu (%0), %%xmm15" ::"r"(
            pattern)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "memory");
  }
  wipe_stack_below();
  copy_vector_registers(out.bytes);
}
#endif

// A copy through the vector registers leaves its last bytes there, for the next lazy binding
// of a library function (which saves them all on the stack) to write out again.
TEST(Wipe, TheVectorRegistersAreCleared) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the registers are read on x86-64 only";
#else
  unsigned char pattern[64];
  for (std::size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<unsigned char>(kLong[i % kLong.size()]);
  static VectorRegisters registers;
  std::memset(registers.bytes, 0, sizeof registers.bytes);
  fill_wipe_and_read(pattern, registers);
  const unsigned char* begin = registers.bytes;
  const unsigned char* end = begin + sizeof registers.bytes;
  const unsigned char* left = std::find_if(begin, end, [](unsigned char b) { return b != 0; });
  const std::ptrdiff_t width = __builtin_cpu_supports("avx512f") ? 64 : __builtin_cpu_supports("avx") ? 32 : 16;
  const char* kind = width == 64 ? "zmm" : width == 32 ? "ymm" : "xmm";
  EXPECT_EQ(left, end) << kind << (left - begin) / width << " still holds bytes from its byte "
                       << (left - begin) % width << " on";
#endif
}

}  // namespace
}  // namespace tavrin
