#pragma once
// When to load the page again after its web process has ended (a crash, the memory
// limit, a kill). The first end is answered at once; an end that follows a reload within
// a minute doubles the pause before the next reload, from one second up to a minute, so a
// page that keeps taking its process down is retried about once a minute, never in a
// tight loop. A minute of calm after a reload starts afresh.
#include <chrono>
#include <optional>

namespace tavrin::shell {

class ReloadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{60000};
  // How long a reloaded page must live for its next end to count as a fresh one.
  static constexpr std::chrono::milliseconds kCalm{60000};

  // The web process ended at `now`: the pause before loading the page again.
  std::chrono::milliseconds pause_after_end(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_reload_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace tavrin::shell
