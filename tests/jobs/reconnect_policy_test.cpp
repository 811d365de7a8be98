// The reconnect policy of the websocket job: the delay by how an attempt ended (with a scripted
// random source), the back-off of counted failures, the failure counter and the self-restart
// rule.

#include "jobs/reconnect_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/core/scripted_random.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScriptedRandom;

// Each way an attempt can end sets a base wait and a stretch bound in milliseconds. The delay is
// the base plus the draw capped at bound minus one. A fresh policy starts at 60 s with a 12,000 ms
// bound.
TEST(ReconnectPolicy, DelaysByCause) {
  using Step = void (*)(ReconnectPolicy&);
  struct Case {
    const char* name;
    Step step;
    std::chrono::seconds base;
    std::uint64_t bound_ms;
  } cases[] = {
      {"start", [](ReconnectPolicy&) {}, 60s, 12'000},
      {"clean session", [](ReconnectPolicy& p) { p.session_ended(true); }, 5s, 1'000},
      {"failed session", [](ReconnectPolicy& p) { p.session_ended(false); }, 60s, 80'000},
      {"failed join", [](ReconnectPolicy& p) { p.join_failed(); }, 60s, 80'000},
      {"client error", [](ReconnectPolicy& p) { p.client_error(); }, 5s, 20'000},
      {"offline", [](ReconnectPolicy& p) { p.device_offline(); }, 60s, 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1,000,000 exceeds every bound here, so it yields the largest stretch, bound minus one.
    for (std::uint64_t drawn : {std::uint64_t{0}, std::uint64_t{1'000'000}}) {
      ScriptedRandom rng(drawn);
      ReconnectPolicy policy(rng, std::chrono::steady_clock::time_point{});
      c.step(policy);
      EXPECT_EQ(rng.bounds.back(), c.bound_ms);
      const auto extra = std::chrono::milliseconds(std::min(drawn, c.bound_ms - 1));
      EXPECT_EQ(policy.delay(), c.base + extra);
    }
  }
}

// back_off doubles the whole last delay, stretch included, then adds a new stretch of up to a
// fifth of that, capped at 300 s.
TEST(ReconnectPolicy, CountedFailuresDoubleFrom120To300Seconds) {
  // The largest stretch each time: the first counted failure waits at most 172.8 s.
  ScriptedRandom rng(1'000'000);
  ReconnectPolicy policy(rng, std::chrono::steady_clock::time_point{});
  // 60 s plus 11,999 ms, the largest stretch under the 12,000 ms bound.
  EXPECT_EQ(policy.delay(), 71'999ms);
  policy.back_off();
  // 71,999 ms doubled is 143,998 ms; its fifth, 28,799, is the bound, so the stretch is 28,798 ms,
  // giving 172,796 ms.
  EXPECT_EQ(policy.delay(), 143'998ms + 28'798ms);
  EXPECT_LE(policy.delay(), 172'800ms);
  policy.back_off();
  // 172,796 ms doubled exceeds 300 s, so the ceiling applies.
  EXPECT_EQ(policy.delay(), 300s);
  ScriptedRandom none(0);
  ReconnectPolicy low(none, std::chrono::steady_clock::time_point{});
  low.back_off();
  // With no stretch the first back-off from the starting 60 s is exactly 120 s.
  EXPECT_EQ(low.delay(), 120s);
}

// E.g. client error at most waits 24,999 ms. Doubled that is 49,998 ms, and its fifth (9,999)
// gives a stretch of 9,998 ms.
TEST(ReconnectPolicy, ACountedFailureDoublesAndStretchesWhateverTheLastWaitWas) {
  // The stretch is up to a fifth of the doubled wait; the result stays within 300 s.
  using Step = void (*)(ReconnectPolicy&);
  struct Case {
    const char* name;
    Step step;
    std::uint64_t drawn;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"clean session, least", [](ReconnectPolicy& p) { p.session_ended(true); }, 0, 10s},
      {"clean session, most", [](ReconnectPolicy& p) { p.session_ended(true); }, 1'000'000,
       11'998ms + 2'398ms},
      {"client error, least", [](ReconnectPolicy& p) { p.client_error(); }, 0, 10s},
      {"client error, most", [](ReconnectPolicy& p) { p.client_error(); }, 1'000'000,
       49'998ms + 9'998ms},
      {"offline, most", [](ReconnectPolicy& p) { p.device_offline(); }, 1'000'000,
       179'998ms + 35'998ms},
      {"failed join, least", [](ReconnectPolicy& p) { p.join_failed(); }, 0, 120s},
      {"failed session, most", [](ReconnectPolicy& p) { p.session_ended(false); }, 1'000'000, 300s},
      {"at the ceiling",
       [](ReconnectPolicy& p) {
         // Two back-offs before the one at the loop reach the ceiling; a third stays at 300 s.
         p.back_off();
         p.back_off();
       },
       1'000'000, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom rng(c.drawn);
    ReconnectPolicy policy(rng, std::chrono::steady_clock::time_point{});
    c.step(policy);
    // back_off only changes the delay; failures() must stay 0.
    policy.back_off();
    EXPECT_EQ(policy.delay(), c.expected);
    EXPECT_EQ(policy.failures(), 0) << "backing off does not count a failure";
  }
}

// count_failure returns true from the fifth counted failure on, but only when its time is more
// than 1,200 s after t0.
TEST(ReconnectPolicy, RestartNeedsFiveCountedFailuresAndMoreThan1200Seconds) {
  ScriptedRandom rng(0);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  ReconnectPolicy policy(rng, t0);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(policy.count_failure(t0 + 100s)) << i;
  // The sixth failure has the count but lands exactly on 1,200 s, so it is still refused.
  EXPECT_FALSE(policy.count_failure(t0 + 1200s)) << "1,200 s is not more than 1,200 s";
  EXPECT_TRUE(policy.count_failure(t0 + 1201s));
  // Once both conditions hold, each further counted failure returns true again.
  EXPECT_TRUE(policy.count_failure(t0 + 1300s)) << "tried again at every counted failure";
  // A connection resets the count: five more are needed.
  policy.connected();
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(policy.count_failure(t0 + 2000s)) << i;
  // After connected() the count restarts, and the fifth failure here is already past 1,200 s.
  EXPECT_TRUE(policy.count_failure(t0 + 2000s));
  // The 8-bit counter wraps from 255 to 0.
  while (policy.failures() != 255) (void)policy.count_failure(t0 + 3000s);
  // The call from 255 wraps the count to 0, so the count condition fails and it returns false.
  EXPECT_FALSE(policy.count_failure(t0 + 3000s));
  EXPECT_EQ(policy.failures(), 0);
}

}  // namespace
}  // namespace quarn::jobs
