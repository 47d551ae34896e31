#pragma once
// What the gateway's tests share: a private home (so that the protection key and the host
// data folder are the test's own) and a gateway port whose neighbours are free.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/ip/tcp.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/port_base.h"
#include "fixtures/sunshine_web_api.h"
#include "fixtures/temp_dir.h"

namespace tavrin::gateway::testing {

inline constexpr const char* kTestHostKey = "host-key-\xc3\xa9t\xc3\xa9";
inline constexpr const char* kSunshineUser = "sunshine";
inline constexpr const char* kSunshinePassword = "p\xc3\xa4ss:word";
inline constexpr const char* kCredentialsJson = R"({"username":"sunshine","password":"p\u00e4ss:word"})";

// What the set-up says on standard error before it reads values from standard input.
inline const std::string kReadingInput =
    "Standard input is no terminal: reading the host key of this PC, the Sunshine user name and the Sunshine "
    "password from it, one value a line.\n";

// The line that ends a set-up done well: how to run the gateway of `port`.
inline std::string run_line(std::uint16_t port) {
  return "Run the gateway for port " + std::to_string(port) +
         ", and at every log-in: systemctl --user enable --now tavrin-gateway@" + std::to_string(port) + "\n";
}

class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_home().c_str(), 1); }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }
  // The folder that LOCALAPPDATA names, and the host data folder in it.
  std::filesystem::path local_app_data() const { return dir_.path() / "local"; }
  std::filesystem::path host_folder() const { return local_app_data() / "TavrinControl"; }

 private:
  ::tavrin::testing::TempDir dir_;
};

// A gateway port P with the streaming host's web API stand-in on P + 1 and, when asked,
// a listener on P that the gateway's loopback probe reaches.
struct GatewayPort {
  std::uint16_t port = 0;
  std::unique_ptr<::tavrin::testing::SunshineWebApi> sunshine;

  static GatewayPort pick() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Its streaming ports free, below the range that outgoing sockets take ports from.
      const std::uint16_t port = ::tavrin::testing::free_port_base();
      try {
        GatewayPort picked;
        picked.sunshine = std::make_unique<::tavrin::testing::SunshineWebApi>(port + 1, kSunshineUser, kSunshinePassword);
        picked.port = port;
        return picked;
      } catch (const std::exception&) {
      }
    }
    throw std::runtime_error("no free gateway port found");
  }
};

// A TCP listener on 127.0.0.1:`port` that accepts nothing itself (the kernel completes
// connections into its backlog), standing in for the streaming host's port.
class PortListener {
 public:
  explicit PortListener(std::uint16_t port) : acceptor_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tavrin::gateway::testing
