#pragma once

// The machine's local time zone, as the log's time stamps show it.

#include <ctime>

namespace quarn::platform {

// The calendar time of `t` in the machine's local time zone. Thread-safe.
std::tm local_calendar_time(std::time_t t);

}  // namespace quarn::platform
