#pragma once
// Test builds only (TAVRIN_TEST_SEAMS): what a program still holds of its secrets right after
// wipe_stack_below, so that a test can see the wipe reach every copy that a core file of the
// program would show. A release build has none of this.
#if TAVRIN_TEST_SEAMS

namespace tavrin::test_seams {

// Looks for each value that the environment variable TAVRIN_TEST_RESIDUE lists (separated by
// line feeds) in the processor's vector registers and in the stack below the caller, down to
// twice the depth that wipe_stack_below clears. Writes to standard error a line that says
// what was looked at, then one line per place a value is found ("Residue: value 2 on the
// stack, 4816 bytes below the stack pointer"), naming the value by its place in the list,
// never showing it. Called right after wipe_stack_below from the same frame: the registers
// and the stack are copied before anything else runs.
void report_residue();

}  // namespace tavrin::test_seams

#endif
