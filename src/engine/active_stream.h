#pragma once
// The running stream: whether it still runs, and asking it to close.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "platform/top_level_windows.h"
#include "runtime/application_handle.h"
#include "runtime/state.h"

namespace tavrin::engine {

inline constexpr std::string_view kCloseStreamMessage = "Close the stream or press Ctrl+Alt+Shift+Q.";

// Carries a process id through the window enumeration to close_process_windows.
struct WindowCloseSearch {
  std::uint32_t process_id = 0;
  bool closed = false;  // set once a close request to one of its windows was accepted
};

// The enumeration callback: posts a close request to `window` when it belongs to the
// searched process and marks the search closed when the request is accepted. Always
// true, so that the enumeration runs through every top-level window.
bool close_process_windows(const platform::TopLevelWindow& window, WindowCloseSearch& search);

// Posts a close request to every top-level window of the process, hidden ones
// included, without waiting; the search afterwards tells whether one was accepted.
WindowCloseSearch close_windows_of_process(std::uint32_t process_id);

// Looks, without waiting, whether the recorded stream still runs; the caller holds the
// `stream` lock. Empty slot: nothing. Running: a copy of its game. Ended: the slot is
// cleared, nothing. A failed look gives the system's text and leaves the slot as it was.
Result<std::optional<std::string>> poll_active_stream(std::optional<runtime::ActiveStream>& slot);

// The player command: asks a running stream's windows to close and returns without
// waiting; the slot is cleared by a later poll that finds the process ended.
Result<void> disconnect(const runtime::ApplicationHandle& app, runtime::Runtime& state);

}  // namespace tavrin::engine
