#include "shell/reload_pacing.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

using namespace std::chrono_literals;

TEST(ReloadPacingTest, EndsSoonAfterAReloadWaitLongerEachTimeUpToAMinute) {
  ReloadPacing pacing;
  const ReloadPacing::Clock::time_point start{};
  struct End {
    std::chrono::milliseconds at;  // since the first end
    std::chrono::milliseconds pause;
  };
  const End ends[] = {
      {0ms, 0ms},            // the first: at once
      {500ms, 1000ms},       // half a second after the reload
      {1600ms, 2000ms},      // 100 ms after the reload at 1500 ms
      {3700ms, 4000ms},
      {7800ms, 8000ms},
      {15900ms, 16000ms},
      {32000ms, 32000ms},
      {64100ms, 60000ms},    // never longer than a minute
      {124200ms, 60000ms},   // 100 ms after the reload at 124100 ms
      {244199ms, 60000ms},   // 59999 ms after the reload at 184200 ms: still soon
      {364199ms, 0ms},       // a whole minute after its reload at 304199 ms: afresh
      {364300ms, 1000ms},
  };
  for (const End& end : ends) {
    EXPECT_EQ(pacing.pause_after_end(start + end.at).count(), end.pause.count()) << "end at " << end.at.count();
  }
}

TEST(ReloadPacingTest, AnEndLongAfterTheLastReloadIsAnsweredAtOnce) {
  ReloadPacing pacing;
  const ReloadPacing::Clock::time_point start{};
  EXPECT_EQ(pacing.pause_after_end(start).count(), 0);
  EXPECT_EQ(pacing.pause_after_end(start + 60s).count(), 0);
  EXPECT_EQ(pacing.pause_after_end(start + 60s + 59999ms).count(), 1000);
  EXPECT_EQ(pacing.pause_after_end(start + 10min).count(), 0);
}

}  // namespace
}  // namespace tavrin::shell
