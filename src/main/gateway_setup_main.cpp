// The gaming PC's set-up command: writes or checks the gateway's protected files.
#include <string_view>
#include <vector>

#include "gateway/host_setup_command.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return tavrin::gateway::run_host_setup_command(args);
}
