/*
 * Tests the retry timing helpers: `add_jitter` adds a whole number of milliseconds drawn from [0,
 * U), where U is a fifth of the delay in milliseconds unless a bound is given; `next_backoff`
 * doubles the previous delay, jitters it and clamps it to between 1 s and 300 s; `format_duration`
 * renders durations the way log lines show them. The scripted random source returns its draw
 * clamped into the range asked for and records the bound it was asked for, so each test can check
 * the range as well as the result.
 */
#include "model/timing/retry_timing.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/core/scripted_random.h"

namespace quarn::model::timing {
namespace {

using namespace std::chrono_literals;

// A fixed draw, clamped into range; the bound it was asked for is kept.
using FixedRandom = quarn::testing::ScriptedRandom;

TEST(AddJitterTest, BoundsOfTheStretch) {
  struct Case {
    const char* name;
    Duration delay;
    std::optional<std::uint64_t> bound;
    // U is the bound the random source is asked for. For example, 1 s is 1000 ms, and a fifth of
    // that gives 200; 2000.9 ms divided by 5 is 400.18, which drops to 400.
    std::uint64_t expected_upper;  // U: draws are in [0, U)
  } cases[] = {
      {"1 s, fifth", 1s, std::nullopt, 200},
      {"3600 s, fifth", 3600s, std::nullopt, 720'000},
      {"60 s, bound 30000", 60s, 30'000, 30'000},
      {"60 s, bound 80000 exceeds the delay", 60s, 80'000, 80'000},
      {"2.0009 s keeps its sub-millisecond", 2000900us, std::nullopt, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A draw of 0 gives the delay unchanged. A draw of UINT64_MAX is clamped to U - 1 and gives
    // the largest stretch.
    FixedRandom low(0), high(UINT64_MAX);
    EXPECT_EQ(add_jitter(c.delay, c.bound, low), c.delay);
    EXPECT_EQ(low.last_bound(), c.expected_upper);
    EXPECT_EQ(add_jitter(c.delay, c.bound, high),
              c.delay + std::chrono::milliseconds(c.expected_upper - 1));
  }
}

TEST(AddJitterTest, RealDrawsStayInRangeInWholeMilliseconds) {
  for (int i = 0; i < 1000; ++i) {
    Duration d = add_jitter(1s);
    ASSERT_GE(d, 1s);
    ASSERT_LE(d, 1199ms);
    // Durations count nanoseconds, so whole milliseconds are multiples of 1,000,000.
    ASSERT_EQ(d.count() % 1'000'000, 0);
  }
}

TEST(AddJitterTest, EmptyRangeAndOverflowAreRefused) {
  // 4 ms is 4 / 5 = 0 whole milliseconds, so the range would be empty. An explicit bound of 0 is
  // refused for the same reason.
  EXPECT_THROW(add_jitter(4ms), std::invalid_argument);
  EXPECT_THROW(add_jitter(1s, 0), std::invalid_argument);
  FixedRandom high(UINT64_MAX);
  // The largest draw adds 9999 ms, which overflows a duration that is already near its maximum.
  EXPECT_THROW(add_jitter(Duration::max() - 1ms, 10'000, high), std::overflow_error);
}

// The stretch comes before the clamp. For example, 200 ms doubles to 400 ms, and draw 79 (the top
// of [0, 80)) gives 479 ms, which is raised to 1 s. 300 s doubles to 600 s and gets up to 119,999
// ms more, which is then cut back to 300 s.
TEST(NextBackoffTest, DoublesStretchesAndClamps) {
  struct Case {
    const char* name;
    Duration previous;
    std::uint64_t draw;
    Duration expected;
  } cases[] = {
      {"0.2 s is raised to 1 s", 200ms, 79, 1s},  {"1.1 s, low draw", 1100ms, 0, 2200ms},
      {"1.1 s, high draw", 1100ms, 439, 2639ms},  {"200 s is cut to 300 s", 200s, 0, 300s},
      {"300 s stays 300 s", 300s, 119'999, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom rng(c.draw);
    EXPECT_EQ(next_backoff(c.previous, std::nullopt, rng), c.expected);
  }
  // Doubling the largest duration cannot be represented, so it throws instead of wrapping.
  EXPECT_THROW(next_backoff(Duration::max()), std::overflow_error);
}

TEST(FormatDurationTest, AsLogLinesShowIt) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {1137ms, "1.137s"},     {300s, "300s"},           {1s, "1s"},     {400ms, "400ms"},
      {2000900us, "2.0009s"}, {1500ns, "1.5\xC2\xB5s"}, {10ns, "10ns"}, {0ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

}  // namespace
}  // namespace quarn::model::timing
