#include "shell/reload_pacing.h"

#include <algorithm>

namespace tavrin::shell {

std::chrono::milliseconds ReloadPacing::pause_after_end(Clock::time_point now) {
  const bool soon_after_reload = last_reload_ && now - *last_reload_ < kCalm;
  if (!soon_after_reload) {
    pause_ = std::chrono::milliseconds(0);
  } else {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
  }
  last_reload_ = now + pause_;
  return pause_;
}

}  // namespace tavrin::shell
