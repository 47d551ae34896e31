// Provisions the gaming PC's host files for the gateway with the set-up command's own
// writer, for tests and scripts: tavrin_provision_host [port]
// The folder is the one the gateway reads (TavrinControl in the folder that LOCALAPPDATA
// names, unset: $XDG_DATA_HOME, else ~/.local/share), so it cannot miss it. Reads two
// lines from standard input (secrets stay off the command line): the host key, then the
// streaming host's credentials as JSON ({"username": ..., "password": ...}). Files already
// there are replaced. Prints the paths written. Being the set-up's writer, it refuses what
// the set-up refuses and waits for a set-up running in the same folder (its lock).
#include <cstdio>
#include <iostream>
#include <string>

#include "base/wipe.h"
#include "gateway/host_data_folder.h"
#include "gateway/host_setup.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [port]  (host key and credentials JSON on stdin)\n", argv[0]);
    return 2;
  }
  std::uint16_t port = tavrin::shell::kDefaultGatewayPort;
  if (argc == 2) {
    auto parsed = tavrin::shell::parse_gateway_port(argv[1]);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", tavrin::shell::kBadGatewayPortMessage.data());
      return 2;
    }
    port = *parsed;
  }
  tavrin::SecretText host_key, credentials;
  {
    std::string key_line, credentials_line;
    if (!std::getline(std::cin, key_line) || !std::getline(std::cin, credentials_line)) {
      std::fprintf(stderr, "expected two lines on standard input: the host key, then the credentials JSON\n");
      return 2;
    }
    host_key = tavrin::SecretText(std::move(key_line));
    credentials = tavrin::SecretText(std::move(credentials_line));
  }
  auto written = tavrin::gateway::write_host_files(tavrin::gateway::host_data_folder(), host_key.text(),
                                                   credentials.text(), port,
                                                   tavrin::gateway::ExistingHostFiles::replace);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  std::printf("%s\n%s\n", written->host_key.path.c_str(), written->credentials.path.c_str());
  return 0;
}
