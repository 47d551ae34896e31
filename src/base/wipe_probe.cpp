#include "base/wipe_probe.h"

#if TAVRIN_TEST_SEAMS

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/wipe.h"

namespace tavrin::test_seams {
namespace {

// Copies of the registers and of the stack, taken before any call that could change either.
// Static, so that taking them writes nothing to the stack that they are copied from.
alignas(64) unsigned char g_registers[32 * 64];
std::size_t g_registers_size = 0;
constexpr std::size_t kStackSpan = 2 * kStackWipeSize;
// The red zone right below the stack pointer, which this function may use as its own.
constexpr std::size_t kRedZone = 128;
alignas(8) unsigned char g_stack[kStackSpan - kRedZone];
std::size_t g_stack_size = 0;

// Every vector register as wide as the processor has them, into g_registers. Inlined, so
// that nothing runs between the caller's wipe and this.
[[gnu::always_inline]] inline void copy_vector_registers() {
#if defined(__x86_64__)
  unsigned char* to = g_registers;
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vmovdqu64 %%zmm0, 0(%0)\n\tvmovdqu64 %%zmm1, 64(%0)\n\tvmovdqu64 %%zmm2, 128(%0)\n\t"
        "vmovdqu64 %%zmm3, 192(%0)\n\tvmovdqu64 %%zmm4, 256(%0)\n\tvmovdqu64 %%zmm5, 320(%0)\n\t"
        "vmovdqu64 %%zmm6, 384(%0)\n\tvmovdqu64 %%zmm7, 448(%0)\n\tvmovdqu64 %%zmm8, 512(%0)\n\t"
        "vmovdqu64 %%zmm9, 576(%0)\n\tvmovdqu64 %%zmm10, 640(%0)\n\tvmovdqu64 %%zmm11, 704(%0)\n\t"
        "vmovdqu64 %%zmm12, 768(%0)\n\tvmovdqu64 %%zmm13, 832(%0)\n\tvmovdqu64 %%zmm14, 896(%0)\n\t"
        "vmovdqu64 %%zmm15, 960(%0)\n\tvmovdqu64 %%zmm16, 1024(%0)\n\tvmovdqu64 %%zmm17, 1088(%0)\n\t"
        "vmovdqu64 %%zmm18, 1152(%0)\n\tvmovdqu64 %%zmm19, 1216(%0)\n\tvmovdqu64 %%zmm20, 1280(%0)\n\t"
        "vmovdqu64 %%zmm21, 1344(%0)\n\tvmovdqu64 %%zmm22, 1408(%0)\n\tvmovdqu64 %%zmm23, 1472(%0)\n\t"
        "vmovdqu64 %%zmm24, 1536(%0)\n\tvmovdqu64 %%zmm25, 1600(%0)\n\tvmovdqu64 %%zmm26, 1664(%0)\n\t"
        "vmovdqu64 %%zmm27, 1728(%0)\n\tvmovdqu64 %%zmm28, 1792(%0)\n\tvmovdqu64 %%zmm29, 1856(%0)\n\t"
        "vmovdqu64 %%zmm30, 1920(%0)\n\tvmovdqu64 %%zmm31, 1984(%0)" ::"r"(to)
        : "memory");
    g_registers_size = 32 * 64;
  } else if (__builtin_cpu_supports("avx")) {
    asm volatile(
        "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\tvmovdqu %%ymm3, 96(%0)\n\t"
        "vmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\tvmovdqu %%ymm6, 192(%0)\n\t"
        "vmovdqu %%ymm7, 224(%0)\n\tvmovdqu %%ymm8, 256(%0)\n\tvmovdqu %%ymm9, 288(%0)\n\t"
        "vmovdqu %%ymm10, 320(%0)\n\tvmovdqu %%ymm11, 352(%0)\n\tvmovdqu %%ymm12, 384(%0)\n\t"
        "vmovdqu %%ymm13, 416(%0)\n\tvmovdqu %%ymm14, 448(%0)\n\tvmovdqu %%ymm15, 480(%0)" ::"r"(to)
        : "memory");
    g_registers_size = 16 * 32;
  } else {
    asm volatile(
        "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\tmovdqu %%xmm3, 48(%0)\n\t"
        "movdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\tmovdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\t"
        "movdqu %%xmm8, 128(%0)\n\tmovdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\t"
        "movdqu %%xmm11, 176(%0)\n\tmovdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\t"
        "movdqu %%xmm14, 224(%0)\n\tmovdqu %%xmm15, 240(%0)" ::"r"(to)
        : "memory");
    g_registers_size = 16 * 16;
  }
#endif
}

// The stack below this frame into g_stack, a word at a time through volatile reads so that
// no call (a memcpy, a lazy binding that saves the registers) writes there first. Reading
// below what the program ever used only grows the stack by zero pages.
[[gnu::always_inline]] inline void copy_stack_below() {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps locals on a stack of its own where it likes, and would take
  // a read below the stack pointer for a fault: nothing is looked at there.
  return;
#endif
  const unsigned char* top = static_cast<const unsigned char*>(__builtin_frame_address(0));
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(top));
#endif
  const unsigned char* bottom = top - kStackSpan;
  const auto* from = reinterpret_cast<const volatile std::uint64_t*>(bottom);
  auto* to = reinterpret_cast<std::uint64_t*>(g_stack);
  for (std::size_t i = 0; i < sizeof g_stack / sizeof(std::uint64_t); ++i) to[i] = from[i];
  g_stack_size = sizeof g_stack;
}

void report(std::size_t index, const std::string& where) {
  const std::string line = "Residue: value " + std::to_string(index + 1) + " " + where + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

[[gnu::noinline]] void report_residue() {
  copy_vector_registers();
  copy_stack_below();
  const char* listed = std::getenv("TAVRIN_TEST_RESIDUE");
  if (listed == nullptr) return;
  std::fputs(("Residue probe: looked at " + std::to_string(g_registers_size) + " bytes of vector registers and " +
              std::to_string(g_stack_size) + " bytes of stack.\n")
                 .c_str(),
             stderr);
  const std::string_view registers(reinterpret_cast<const char*>(g_registers), g_registers_size);
  const std::string_view stack(reinterpret_cast<const char*>(g_stack), g_stack_size);
  std::string_view values(listed);
  for (std::size_t index = 0; !values.empty(); ++index) {
    const std::size_t end = values.find('\n');
    const std::string_view value = values.substr(0, end);
    values.remove_prefix(end == std::string_view::npos ? values.size() : end + 1);
    if (value.empty()) continue;
    if (registers.find(value) != std::string_view::npos) report(index, "in the vector registers");
    // g_stack begins kStackSpan bytes below the stack pointer.
    for (std::size_t at = stack.find(value); at != std::string_view::npos; at = stack.find(value, at + 1)) {
      report(index, "on the stack, " + std::to_string(kStackSpan - at) + " bytes below the stack pointer");
    }
  }
  std::fflush(stderr);
}

}  // namespace tavrin::test_seams

#endif
