#pragma once
// Test builds only (CMake option TAVRIN_TEST_SEAMS): a signal that reaches the terminal
// prompt at the instant a test chooses instead of by timing. A release build has none of
// this and no way to set it.
#if TAVRIN_TEST_SEAMS

namespace tavrin::platform::prompt_seam {

// Sends the process the signal whose number the environment variable
// TAVRIN_TEST_PROMPT_SIGNAL holds, if it holds one. Called each time a question's guard
// has given the terminal its settings back, before it lets signals in again.
void signal_after_settings_back();

}  // namespace tavrin::platform::prompt_seam

#endif
