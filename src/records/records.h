#pragma once
// The records that cross the system's boundaries: command arguments and results, the
// account service's answers, player.json, seat files and the streaming host's credentials.
// Members are named after their JSON keys and listed in the order they are written.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/endpoint_addr.h"

namespace tavrin::records {

// An IPv4 address as its four octets, most significant first.
using Ipv4Address = std::array<std::uint8_t, 4>;

// The seat assigned to a player: the gaming PC and the desktop or games it offers.
struct Seat {
  std::uint8_t format = 0;
  std::string label;
  Ipv4Address address{};
  std::uint16_t port = 0;  // the gaming PC's GameStream port
  std::uint8_t maxFps = 0;
  std::vector<std::string> games;      // approved game names, in order
  std::optional<std::string> desktop;  // the name the gaming PC offers its desktop under
  bool operator==(const Seat&) const = default;
};

// The player's stream settings.
struct Preferences {
  std::string resolution;  // "1920x1080"
  std::uint32_t bitrate = 0;  // kilobits per second
  bool stats = false;
  bool controllers = false;
  bool limitFps = false;
  bool windowed = false;
  bool operator==(const Preferences&) const = default;
};

// The player's persisted state (player.json).
struct Player {
  std::optional<Seat> seat;
  Preferences preferences;
  std::set<std::string> favorites;       // distinct, in ascending byte order
  std::vector<std::string> recentGames;  // most recent first
  bool operator==(const Player&) const = default;
};

// The signed-in account as the account service describes it.
struct Account {
  std::string username;
  std::optional<Seat> seat;
  bool operator==(const Account&) const = default;
};

// The answer of the sign-in request: the token, and the account's members beside it.
struct Login {
  std::string token;
  Account account;
  bool operator==(const Login&) const = default;
};

// The answer of the connect request.
struct ConnectionDetails {
  quic::EndpointAddr endpoint;  // the gaming PC's peer-to-peer endpoint
  std::string ticket;           // the ticket that admits this player
  bool operator==(const ConnectionDetails&) const = default;
};

// User name and password of the streaming host's local web API.
struct SunshineCredentials {
  std::string username;
  std::string password;
  bool operator==(const SunshineCredentials&) const = default;
};

// The result of player_status.
struct PlayerStatus {
  std::optional<Seat> seat;
  Preferences preferences;
  std::set<std::string> favorites;
  std::vector<std::string> recentGames;
  bool engineReady = false;
  std::optional<std::string> activeGame;  // none when no stream runs
  bool operator==(const PlayerStatus&) const = default;
};

// The result of host_status.
struct HostStatus {
  bool duoManager = false;
  std::string duoService;
  bool gatewayOnline = false;
  std::optional<std::string> gpu;
  bool operator==(const HostStatus&) const = default;
};

}  // namespace tavrin::records
