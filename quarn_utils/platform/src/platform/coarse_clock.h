#pragma once

// A monotonic clock read from the system's last timer tick: a few nanoseconds a reading instead
// of some twenty for std::chrono::steady_clock, at the price of a resolution of a few
// milliseconds. For ages and lifetimes counted in seconds or more, on paths taken often (every
// database checkout reads it twice), never for time-outs or durations that are reported.

#include <chrono>

namespace quarn::platform {

struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace quarn::platform
