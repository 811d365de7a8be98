#include "platform/coarse_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// The pool ages its connections by this clock: it must keep to the precise monotonic clock
// within a tick or two, never run backwards, and move on as time passes.
TEST(CoarseClockTest, FollowsTheMonotonicClockWithinATick) {
  auto steady_since = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
  const auto before = steady_since();
  const auto coarse = CoarseClock::now().time_since_epoch();
  const auto after = steady_since();
  // The same origin (the system's monotonic clock), behind by at most the last tick.
  EXPECT_LE(coarse, after);
  EXPECT_GE(coarse, before - 50ms);

  CoarseClock::time_point last = CoarseClock::now();
  for (int i = 0; i < 100'000; ++i) {
    const CoarseClock::time_point now = CoarseClock::now();
    ASSERT_GE(now, last);
    last = now;
  }
  const CoarseClock::time_point start = CoarseClock::now();
  std::this_thread::sleep_for(60ms);
  const auto moved = CoarseClock::now() - start;
  EXPECT_GE(moved, 40ms);
  EXPECT_LT(moved, 10s);
}

}  // namespace
}  // namespace quarn::platform
