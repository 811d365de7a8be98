#pragma once

// The cron patterns of smart-scan schedules. Only checked and kept for now: nothing computes the
// next run of a schedule yet.
//
// Dialect: 5, 6 or 7 fields separated by spaces or tabs,
//
//   [seconds] minutes hours day-of-month month day-of-week [year]
//
// A pattern of 5 fields gets the seconds field "0" in front, one of 6 fields gets the year field
// "*" at the end. "@yearly" and "@annually" ("0 0 1 1 *"), "@monthly" ("0 0 1 * *"), "@weekly"
// ("0 0 * * 0"), "@daily" ("0 0 * * *") and "@hourly" ("0 * * * *") stand for 5-field patterns.
// Each field is a comma-separated list of items: "*", a value, a range "a-b", each optionally
// followed by "/step", or "a/step" (from a to the field's last value). "?" is "*" in the
// day-of-month and day-of-week fields. Month names JAN to DEC and day names SUN to SAT (any
// letter case) stand for their numbers. Ranges: seconds and minutes 0-59, hours 0-23, day of
// month 1-31, month 1-12, day of week 0-7 (0 and 7 are Sunday), year 1970-2099. A range must not
// run backwards and a step must be at least 1.

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::model::scans {

inline constexpr unsigned kCronFirstYear = 1970;
inline constexpr unsigned kCronLastYear = 2099;

// A parsed pattern: the set of allowed values of each field, bit n standing for value n (years:
// bit n for kCronFirstYear + n; days of week: bit 0 for Sunday).
struct CronSchedule {
  std::uint64_t seconds = 0;
  std::uint64_t minutes = 0;
  std::uint32_t hours = 0;
  std::uint32_t days_of_month = 0;
  std::uint16_t months = 0;
  std::uint8_t days_of_week = 0;
  std::bitset<kCronLastYear - kCronFirstYear + 1> years;
  // The seven fields as read (after the nickname and the 5- and 6-field forms were expanded),
  // joined by single spaces.
  std::string pattern;

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

// Parses `text` by the dialect above. Errors name the fault ("expected 5 to 7 fields, found 4",
// "minutes field `61`: value 61 is out of range 0-59", ...), prefixed with
// "invalid cron pattern: ". Pure; never blocks.
core::Result<CronSchedule> parse_cron_pattern(std::string_view text);

}  // namespace quarn::model::scans
