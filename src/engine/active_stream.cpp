#include "engine/active_stream.h"

namespace tavrin::engine {

bool close_process_windows(const platform::TopLevelWindow& window, WindowCloseSearch& search) {
  // Id 0 is what a window that names no process reports; it is never a process of ours.
  if (search.process_id != 0 && window.process_id() == search.process_id && window.post_close_request())
    search.closed = true;
  return true;
}

WindowCloseSearch close_windows_of_process(std::uint32_t process_id) {
  WindowCloseSearch search{process_id, false};
  // Whether there was a display at all is not asked: no display means no window.
  platform::enum_top_level_windows(
      [&search](const platform::TopLevelWindow& window) { return close_process_windows(window, search); });
  return search;
}

Result<std::optional<std::string>> poll_active_stream(std::optional<runtime::ActiveStream>& slot) {
  if (!slot) return std::optional<std::string>();
  auto state = slot->process.try_wait();
  if (!state) return fail(std::move(state).error());
  if (state->has_value()) {
    slot.reset();
    return std::optional<std::string>();
  }
  return std::optional<std::string>(slot->game);
}

Result<void> disconnect(const runtime::ApplicationHandle& app, runtime::Runtime& state) {
  if (auto role = runtime::require_player_build(app); !role) return role;
  auto slot = state.stream.lock();
  if (!slot) return fail(std::move(slot).error());
  auto running = poll_active_stream(**slot);
  if (!running) return fail(std::move(running).error());
  if (!(*slot)->has_value()) return {};
  // The lock stays held while the requests are posted: posting never waits on the
  // stream's own event loop.
  if (!close_windows_of_process((*slot)->value().process.id()).closed) return fail(std::string(kCloseStreamMessage));
  return {};
}

}  // namespace tavrin::engine
