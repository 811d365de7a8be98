/*
 * Converts a time to local calendar fields with the reentrant localtime_r.
 */
#include <time.h>

#include "platform/local_time.h"

namespace quarn::platform {

std::tm local_calendar_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace quarn::platform
