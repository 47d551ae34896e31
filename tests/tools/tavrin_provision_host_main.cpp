// Provisions a gaming PC's host data folder for the gateway, as the host's installer
// would: tavrin_provision_host <folder> [port]
// reads two lines from standard input (secrets stay off the command line): the host key,
// then the streaming host's credentials as JSON ({"username": ..., "password": ...}).
// The files are protected for the current user (key under $XDG_DATA_HOME).
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "fixtures/host_provisioning.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <host data folder> [port]  (host key and credentials JSON on stdin)\n", argv[0]);
    return 2;
  }
  std::uint16_t port = tavrin::shell::kDefaultGatewayPort;
  if (argc == 3) {
    auto parsed = tavrin::shell::parse_gateway_port(argv[2]);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", tavrin::shell::kBadGatewayPortMessage.data());
      return 2;
    }
    port = *parsed;
  }
  std::string host_key, credentials;
  if (!std::getline(std::cin, host_key) || !std::getline(std::cin, credentials)) {
    std::fprintf(stderr, "expected two lines on standard input: the host key, then the credentials JSON\n");
    return 2;
  }
  try {
    tavrin::testing::provision_host_files(argv[1], host_key, credentials, port);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
