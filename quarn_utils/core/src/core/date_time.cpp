/*
 * Parses and formats date-time texts as system_clock time points. Parsing fills a Fields record
 * through small readers that take the string_view by reference and remove what they consume;
 * to_time then checks the calendar date and converts it through a 128-bit intermediate.
 * parse_rfc3339 first tries a fixed-position reader for the agent's own form and falls back to the
 * full reader when that fails. Formatting splits a time point into Civil fields by floored
 * division and writes them either straight into a buffer or through fmt.
 */
#include "core/date_time.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "core/unicode_space.h"

namespace quarn::core {

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

using Fail = Unexpected<std::string>;
Fail error(const char* m) { return Fail{m}; }

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = unicode_space_len(s)) s.remove_prefix(n);
  return s;
}

// Reads between `min` and `max` ASCII digits.
Result<std::int64_t, std::string> number(std::string_view& s, std::size_t min, std::size_t max) {
  // Too few characters in total is reported as premature end before any digit is looked at.
  if (s.size() < min) return error(kTooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      // A non-digit before min digits is invalid; after that it only ends the number and stays in
      // s for the next reader.
      if (i < min) return error(kInvalid);
      break;
    }
    // Checked before multiplying: n <= (max - digit) / 10 keeps n * 10 + digit within int64, so an
    // overlong signed year is out of range instead of wrapping.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return error(kOutOfRange);
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return n;
}

Result<void, std::string> literal(std::string_view& s, char c) {
  if (s.empty()) return error(kTooShort);
  if (s[0] != c) return error(kInvalid);
  s.remove_prefix(1);
  return {};
}

struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  std::int64_t offset = 0;  // seconds east of UTC
};

// Declares var##_r holding the result and var holding its value, returning early on error; two
// uses with the same var in one scope would clash.
#define QUARN_TRY(var, expr)                  \
  auto var##_r = (expr);                      \
  if (!var##_r) return Fail{var##_r.error()}; \
  auto var = *var##_r

// The same early return for results without a value; the do-while makes it one statement.
#define QUARN_TRY_VOID(expr)          \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) return Fail{r_.error()}; \
  } while (0)

Result<std::int64_t, std::string> ranged(std::string_view& s, std::size_t max_digits,
                                         std::int64_t lo, std::int64_t hi) {
  // Each ranged field skips leading white space itself, so callers trim only before literals.
  s = trim_start(s);
  auto v = number(s, 1, max_digits);
  if (!v) return v;
  if (*v < lo || *v > hi) return error(kOutOfRange);
  return v;
}

// year, "-", month, "-", day (white space allowed before each item).
Result<void, std::string> date_part(std::string_view& s, Fields& f) {
  s = trim_start(s);
  // A signed year may have any number of digits; an unsigned one at most four, so "12345-01-01"
  // reads 1234 and then fails on '5' as invalid.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    const bool neg = s[0] == '-';
    s.remove_prefix(1);
    QUARN_TRY(y, number(s, 1, std::numeric_limits<std::size_t>::max()));
    f.year = neg ? -y : y;
  } else {
    QUARN_TRY(y, number(s, 1, 4));
    f.year = y;
  }
  // Limits the year to 32 bits before any date arithmetic; to_time narrows it further.
  if (f.year < std::numeric_limits<std::int32_t>::min() ||
      f.year > std::numeric_limits<std::int32_t>::max()) {
    return error(kOutOfRange);
  }
  s = trim_start(s);
  QUARN_TRY_VOID(literal(s, '-'));
  QUARN_TRY(m, ranged(s, 2, 1, 12));
  f.month = m;
  s = trim_start(s);
  QUARN_TRY_VOID(literal(s, '-'));
  // The day is checked against 31 only; to_time checks the actual month length.
  QUARN_TRY(d, ranged(s, 2, 1, 31));
  f.day = d;
  return {};
}

// hours ":" minutes ":" seconds [fraction] (white space allowed before each item and after).
Result<void, std::string> time_part(std::string_view& s, Fields& f) {
  QUARN_TRY(h, ranged(s, 2, 0, 23));
  f.hour = h;
  s = trim_start(s);
  QUARN_TRY_VOID(literal(s, ':'));
  QUARN_TRY(mi, ranged(s, 2, 0, 59));
  f.minute = mi;
  s = trim_start(s);
  QUARN_TRY_VOID(literal(s, ':'));
  // 60 is accepted for a leap second.
  QUARN_TRY(sec, ranged(s, 2, 0, 60));
  f.second = sec;
  // The fraction must follow the seconds directly; white space before the dot leaves the dot
  // unread.
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    const std::size_t before = s.size();
    QUARN_TRY(frac, number(s, 1, 9));
    static constexpr std::int64_t kScale[] = {0,     100000000, 10000000, 1000000, 100000,
                                              10000, 1000,      100,      10,      1};
    // kScale is indexed by the count of digits read: ".5" reads one digit, 5 * 100000000 ns;
    // ".123456" reads six, 123456 * 1000 ns. Digits past the ninth are then skipped without
    // changing the value.
    f.nanos = frac * kScale[before - s.size()];
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') s.remove_prefix(1);
  }
  s = trim_start(s);
  return {};
}

// "Z", "z", "+HH:MM", "-HHMM", "−HH MM" and the like.
Result<void, std::string> offset_part(std::string_view& s, Fields& f) {
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
    f.offset = 0;
    return {};
  }
  bool negative;
  if (s.empty()) return error(kTooShort);
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  } else if (s.size() >= 3 && s.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
    negative = true;
    s.remove_prefix(3);
  } else {
    return error(kInvalid);
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 2) return error(kTooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return error(kInvalid);
  // The hours take any two digits; to_time rejects totals of a whole day or more, so +23:59 passes
  // and +24:00 fails.
  const std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  // Colons and white space between hours and minutes.
  for (;;) {
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
    } else if (std::size_t n = unicode_space_len(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  if (s.size() < 2) return error(kTooShort);
  std::int64_t minutes;
  // A first minute digit 6-9 is out of range; any other non-digit is invalid.
  if (s[0] >= '0' && s[0] <= '5' && is_digit(s[1])) {
    minutes = (s[0] - '0') * 10 + (s[1] - '0');
  } else if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) {
    return error(kOutOfRange);
  } else {
    return error(kInvalid);
  }
  s.remove_prefix(2);
  const std::int64_t secs = hours * 3600 + minutes * 60;
  f.offset = negative ? -secs : secs;
  return {};
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any 32-bit year).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counting starts in March so the leap day falls at the end of the year; era is the 400-year
  // cycle, floored for negative years. For 2000-03-01: era 5, yoe 0, doy 0, doe 0, giving 5 *
  // 146097 - 719468 = 11017.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Result<UtcTime, std::string> to_time(const Fields& f) {
  // The date library's own range of years; the calendar date must exist.
  if (f.year < -262143 || f.year > 262142) return error(kOutOfRange);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is 1-12 from both readers, so the index stays within the table.
  const std::int64_t dim = f.month == 2 && leap_year(f.year) ? 29 : kDays[f.month - 1];
  if (f.day > dim) return error(kOutOfRange);
  // The offset must be less than one day either way.
  if (f.offset <= -86400 || f.offset >= 86400) return error(kOutOfRange);
  // A leap second (:60) is the first instant of the next second.
  const __int128 secs = static_cast<__int128>(days_from_civil(f.year, f.month, f.day)) * 86400 +
                        f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  // The 128-bit value keeps extreme years from overflowing before the check: year 262142 is about
  // 8.3e12 seconds, 8.3e21 ns, beyond int64's 9.2e18, and is rejected here.
  const __int128 ns = secs * 1000000000 + f.nanos;
  if (ns < std::numeric_limits<std::int64_t>::min() ||
      ns > std::numeric_limits<std::int64_t>::max()) {
    return error(kOutOfRange);
  }
  return UtcTime(std::chrono::duration_cast<UtcTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Civil to_civil(UtcTime t) {
  using namespace std::chrono;
  // Split into whole seconds and the nanoseconds past them with plain division: a day or second
  // floored and turned back into nanoseconds would overflow at the ends of the clock's range.
  const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Floored division: -1 ns gives secs -1 and nanos 999999999, that is
  // 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t day = secs / 86'400;
  std::int64_t in_day = secs % 86'400;
  // The same flooring for days, so the time of day is always 0-86399.
  if (in_day < 0) {
    in_day += 86'400;
    --day;
  }
  const year_month_day ymd{sys_days(days(day))};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(in_day / 3600),
               static_cast<unsigned>(in_day / 60 % 60),
               static_cast<unsigned>(in_day % 60),
               nanos};
}

std::string base(const Civil& c) {
  // Years outside 0-9999 keep their natural width, so the text can be longer than 19 characters.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// `v` as exactly `width` decimal digits (the lowest ones, zero-padded) at `p`; gives the end.
char* put_digits(char* p, std::uint64_t v, int width) {
  // Fills from the right and drops higher digits: v 12345 with width 2 writes "45".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 120500000
// gives ".120500".
std::string auto_fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

// The form the agent writes itself, "YYYY-MM-DDTHH:MM:SS.ffffffZ", read field by field at fixed
// places; none for any other text and for fields out of their ranges (the full reader then
// gives its answer). In range, the fields are those the full reader finds.
std::optional<Fields> micros_z_fields(std::string_view s) {
  // Every 'd' must be an ASCII digit and every other character must match exactly.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t pos, std::size_t len) {
    std::int64_t v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  Fields f;
  f.year = num(0, 4);
  f.month = num(5, 2);
  f.day = num(8, 2);
  f.hour = num(11, 2);
  f.minute = num(14, 2);
  f.second = num(17, 2);
  // Six fraction digits are microseconds, scaled to nanoseconds as kScale does for six digits.
  f.nanos = num(20, 6) * 1000;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  return f;
}

}  // namespace

Result<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  // A fast-path match goes straight to to_time, which still rejects a date such as 2023-02-30.
  if (const auto fields = micros_z_fields(s)) return to_time(*fields);
  Fields f;
  QUARN_TRY_VOID(date_part(s, f));
  if (s.empty()) return error(kTooShort);
  // The separator is read without skipping white space, so a space here serves as the separator
  // itself.
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return error(kInvalid);
  s.remove_prefix(1);
  QUARN_TRY_VOID(time_part(s, f));
  s = trim_start(s);
  // "UTC" is checked here because offset_part knows only 'Z', 'z' and signs; letters after it are
  // left as trailing input.
  if (s.size() >= 3 && (s[0] == 'U' || s[0] == 'u') && (s[1] == 'T' || s[1] == 't') &&
      (s[2] == 'C' || s[2] == 'c')) {
    s.remove_prefix(3);
    f.offset = 0;
  } else {
    QUARN_TRY_VOID(offset_part(s, f));
  }
  // White space after the value is allowed, anything else is not.
  if (!trim_start(s).empty()) return error(kTooLong);
  return to_time(f);
}

Result<UtcTime, std::string> parse_naive(std::string_view s) {
  Fields f;
  QUARN_TRY_VOID(date_part(s, f));
  s = trim_start(s);
  // Unlike parse_rfc3339 there is no fast path, and only an upper-case 'T' is accepted.
  QUARN_TRY_VOID(literal(s, 'T'));
  QUARN_TRY_VOID(time_part(s, f));
  // time_part already skipped trailing white space, so anything left over is trailing input.
  if (!s.empty()) return error(kTooLong);
  return to_time(f);
}

std::string_view format_micros_z(UtcTime t, MicrosZBuffer& buf) {
  const Civil c = to_civil(t);
  char* p = buf.data();
  // A nanosecond clock reaches years 1677 to 2262 only; the digits are written directly for any
  // four-digit year, fmt's form is kept for the rest.
  if (c.year >= 0 && c.year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(c.year), 4);
    *p++ = '-';
    p = put_digits(p, c.month, 2);
    *p++ = '-';
    p = put_digits(p, c.day, 2);
    *p++ = 'T';
    p = put_digits(p, c.hour, 2);
    *p++ = ':';
    p = put_digits(p, c.minute, 2);
    *p++ = ':';
    p = put_digits(p, c.second, 2);
  } else {
    // The limit buf.size() - 8 leaves room for the '.', six digits and 'Z' that follow.
    p = fmt::format_to_n(p, buf.size() - 8, "{}", base(c)).out;
  }
  *p++ = '.';
  // Microseconds are cut off, not rounded; nanos is never negative after to_civil.
  p = put_digits(p, static_cast<std::uint64_t>(c.nanos / 1000), 6);
  *p++ = 'Z';
  return std::string_view(buf.data(), static_cast<std::size_t>(p - buf.data()));
}

std::string format_micros_z(UtcTime t) {
  MicrosZBuffer buf;
  // The view refers into the local buffer, so it is copied before the buffer goes away.
  return std::string(format_micros_z(t, buf));
}

std::string format_auto_z(UtcTime t) {
  const Civil c = to_civil(t);
  // auto_fraction adds nothing for a whole second, giving "YYYY-MM-DDTHH:MM:SSZ".
  return base(c) + auto_fraction(c.nanos) + "Z";
}

std::string format_auto_naive(UtcTime t) {
  const Civil c = to_civil(t);
  return base(c) + auto_fraction(c.nanos);
}

}  // namespace quarn::core
