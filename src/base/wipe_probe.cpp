#include "base/wipe_probe.h"

#if TAVRIN_TEST_SEAMS

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/vector_registers.h"
#include "base/wipe.h"

namespace tavrin::test_seams {
namespace {

// Copies of the registers and of the stack, taken before any call that could change either.
// Static, so that taking them writes nothing to the stack that they are copied from.
alignas(64) unsigned char g_registers[kVectorRegistersSize];
std::size_t g_registers_size = 0;
constexpr std::size_t kStackSpan = 2 * kStackWipeSize;
// The red zone right below the stack pointer, which this function may use as its own.
constexpr std::size_t kRedZone = 128;
alignas(8) unsigned char g_stack[kStackSpan - kRedZone];
std::size_t g_stack_size = 0;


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
  g_registers_size = copy_vector_registers(g_registers);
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
