// The gaming PC's set-up command: writes or checks the gateway's protected files.
#include <string>
#include <string_view>
#include <vector>

#include "base/wipe.h"
#include "base/wipe_probe.h"
#include "gateway/host_setup_command.h"
#include "platform/non_dumpable.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  // It holds the host key and Sunshine's password: no core file, no other process reading
  // its memory.
  tavrin::platform::make_non_dumpable();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string version = tavrin::shell::version_text(TAVRIN_PRODUCT_NAME, TAVRIN_VERSION);
  const int exit_code = tavrin::gateway::run_host_setup_command(args, version);
  // The values are done with: what the calls that handled them left on the stack goes too.
  tavrin::wipe_stack_below();
#if TAVRIN_TEST_SEAMS
  // Test builds only: what the wipe missed, for the tests to see.
  tavrin::test_seams::report_residue();
#endif
  return exit_code;
}
