#include <time.h>

#include "platform/coarse_clock.h"

namespace quarn::platform {

CoarseClock::time_point CoarseClock::now() noexcept {
  timespec ts{};
  // The monotonic clock as of the last tick; served by the vDSO, without a system call.
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace quarn::platform
