#pragma once
// The two player commands that carry a stream from the first click: the seat check that
// lists the games the gaming PC offers, and play.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "runtime/application_handle.h"
#include "runtime/state.h"

namespace tavrin::engine {

inline constexpr std::string_view kNoDesktopMessage = "Desktop access has not been assigned.";
inline constexpr std::string_view kGameNotAssignedMessage = "This game has not been assigned to your account.";
inline constexpr std::string_view kStreamOpenMessage = "A stream is already open.";
inline constexpr std::string_view kNotOfferedMessage = "The host is not offering this workspace.";
inline constexpr std::string_view kUnsupportedPreferencesMessage =
    "Choose a supported resolution and a bitrate between 5 and 25 Mbps.";

// The seat's approved games that the gaming PC offers, in the seat's order. Opens the
// tunnel, installs and pairs the engine as needed, and closes the tunnel again unless a
// stream is running.
asio::awaitable<Result<std::vector<std::string>>> check_seat(runtime::ApplicationHandle app, runtime::Runtime& state);

// Starts a stream of `game`, or of the seat's desktop when none is given, and records it
// as the active stream and the most recent game. A failure before the engine is known to
// offer the app closes the tunnel again; a later one leaves it open.
asio::awaitable<Result<void>> play(runtime::ApplicationHandle app, runtime::Runtime& state,
                                   std::optional<std::string> game);

}  // namespace tavrin::engine
