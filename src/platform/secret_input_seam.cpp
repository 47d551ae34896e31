/*
 * Raises, in test-seam builds, the signal numbered by a test's environment variable in this very
 * process.
 */
#include "platform/secret_input_seam.h"

#if TAVRIN_TEST_SEAMS

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tavrin::platform::prompt_seam {

void signal_after_settings_back() {
  const char* named = std::getenv("TAVRIN_TEST_PROMPT_SIGNAL");
  if (named == nullptr) return;
  int signal_number = 0;
  const char* end = named + std::strlen(named);
  // Only a whole positive decimal counts: "15x", "0" or an overflowing number sends nothing.
  const auto [at, error] = std::from_chars(named, end, signal_number);
  if (error != std::errc() || at != end || signal_number <= 0) return;
  ::kill(::getpid(), signal_number);
}

}  // namespace tavrin::platform::prompt_seam

#endif
