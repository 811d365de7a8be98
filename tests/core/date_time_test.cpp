#include "core/date_time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace quarn::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_days;

UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  using namespace std::chrono;
  return UtcTime(
      duration_cast<UtcTime::duration>(sys_days(year(y) / month(m) / day(d)).time_since_epoch() +
                                       hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns)));
}

std::string read3339(std::string_view s) {
  auto r = parse_rfc3339(s);
  return r ? format_auto_z(*r) : r.error();
}
std::string read_naive(std::string_view s) {
  auto r = parse_naive(s);
  return r ? format_auto_z(*r) : r.error();
}

TEST(DateTimeTest, Rfc3339Relaxed) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05 UTC", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05uTc  ", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+0130", "2024-01-02T01:34:05Z"},
      {"2024-01-02T03:04:05 -01:00 ", "2024-01-02T04:04:05Z"},
      {"2024-01-02T03:04:05\xE2\x88\x92"
       "01:00",
       "2024-01-02T04:04:05Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"", "premature end of input"},
      {"2024-01-02", "premature end of input"},
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02X03:04:05Z", "input contains invalid characters"},
      {"2024/01/02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05Zx", "trailing input"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:04:05+01:60", "input is out of range"},
      {"2024-01-02T03:04:05+25:00", "input is out of range"},
      // Beyond what a nanosecond clock holds.
      {"9999-12-31T23:59:59Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read3339(c.text), c.expected);
  }
}

TEST(DateTimeTest, WithoutOffset) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05Z"},
      {"2024 -01 -02 T03 :04 :05.25 ", "2024-01-02T03:04:05.250Z"},
      {"2024-01-02T03:04:05.1234567891", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02t03:04:05", "input contains invalid characters"},
      {"2024-01-02 03:04:05", "input contains invalid characters"},
      {"2024-01-02T03:04:05Z", "trailing input"},
      {"2024-01-02T03:04:05+00:00", "trailing input"},
      {"2024-01-02T03:04", "premature end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_naive(c.text), c.expected);
  }
}

TEST(DateTimeTest, Writers) {
  const UtcTime t = at(2025, 1, 31, 23, 59, 59);
  EXPECT_EQ(format_micros_z(t + nanoseconds(123456789)), "2025-01-31T23:59:59.123456Z");
  EXPECT_EQ(format_micros_z(t), "2025-01-31T23:59:59.000000Z");
  EXPECT_EQ(format_micros_z(t + nanoseconds(999)),
            "2025-01-31T23:59:59.000000Z");  // cut, not rounded
  EXPECT_EQ(format_auto_z(t), "2025-01-31T23:59:59Z");
  EXPECT_EQ(format_auto_z(t + nanoseconds(120000000)), "2025-01-31T23:59:59.120Z");
  EXPECT_EQ(format_auto_z(t + nanoseconds(1000)), "2025-01-31T23:59:59.000001Z");
  EXPECT_EQ(format_auto_z(t + nanoseconds(123456789)), "2025-01-31T23:59:59.123456789Z");
  EXPECT_EQ(format_auto_naive(t + nanoseconds(1500)), "2025-01-31T23:59:59.000001500");
  EXPECT_EQ(format_auto_naive(at(1969, 12, 31, 23, 59, 59, 500000000)), "1969-12-31T23:59:59.500");
}

// The agent's own form "YYYY-MM-DDTHH:MM:SS.ffffffZ" is read field by field at fixed places; the
// same text with a lower-case "z" takes the full reader, and both must give the same instant or
// the same message, fields out of range and impossible dates included.
TEST(DateTimeTest, OwnMicrosFormReadsAsTheFullReaderReadsIt) {
  const auto both = [](const std::string& text) {
    SCOPED_TRACE(text);
    std::string general = text;
    general.back() = 'z';
    const auto fast = parse_rfc3339(text);
    const auto full = parse_rfc3339(general);
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(full));
    if (fast) {
      EXPECT_EQ(*fast, *full);
    } else {
      EXPECT_EQ(fast.error(), full.error());
    }
  };
  for (const char* text :
       {"2025-01-31T23:59:59.123456Z", "1970-01-01T00:00:00.000000Z", "2024-02-29T12:00:00.000001Z",
        "2023-02-29T12:00:00.000000Z", "2025-04-31T00:00:00.000000Z", "2016-12-31T23:59:60.999999Z",
        "0000-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z", "2025-00-10T00:00:00.000000Z",
        "2025-13-10T00:00:00.000000Z", "2025-01-00T00:00:00.000000Z", "2025-01-32T00:00:00.000000Z",
        "2025-01-10T24:00:00.000000Z", "2025-01-10T00:60:00.000000Z", "2025-01-10T00:00:61.000000Z",
        "1677-09-21T00:12:43.145224Z", "2262-04-11T23:47:16.854775Z",
        "2262-04-11T23:47:16.854776Z"}) {
    both(text);
  }
  EXPECT_EQ(format_micros_z(parse_rfc3339("2025-01-31T23:59:59.123456Z").value()),
            "2025-01-31T23:59:59.123456Z");
  // Every digit position through all ten digits, on a valid instant.
  const std::string base = "2019-06-15T10:20:30.405060Z";
  for (std::size_t i = 0; i + 1 < base.size(); ++i) {
    if (base[i] < '0' || base[i] > '9') continue;
    for (char d = '0'; d <= '9'; ++d) {
      std::string text = base;
      text[i] = d;
      both(text);
    }
  }
}

// The digits of format_micros_z are written by hand: the ends of the clock's range, the instants
// around the epoch (negative counts), leap days, and a sweep compared with fmt's form of the same
// fields.
TEST(DateTimeTest, MicrosWriterAcrossTheClockRange) {
  using std::chrono::system_clock;
  struct Case {
    std::int64_t ns;
    const char* expected;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1000, "1969-12-31T23:59:59.999999Z"},
      {-1001, "1969-12-31T23:59:59.999998Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
      {951782400123456789, "2000-02-29T00:00:00.123456Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    const UtcTime t{std::chrono::duration_cast<UtcTime::duration>(nanoseconds(c.ns))};
    EXPECT_EQ(format_micros_z(t), c.expected);
    MicrosZBuffer buf;
    EXPECT_EQ(format_micros_z(t, buf), c.expected);
  }
  const auto reference = [](UtcTime t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    const auto day = floor<days>(ns);
    const year_month_day ymd{sys_days(day)};
    const hh_mm_ss<nanoseconds> tod(ns - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                       tod.subseconds().count() / 1000);
  };
  // About 4000 instants over the whole range, an odd step apart so every field varies. The
  // reference floors to whole days, which overflows within the range's first day: the table
  // above has the ends.
  constexpr std::int64_t kStep = 4611686018427387LL;
  for (std::int64_t ns = std::numeric_limits<std::int64_t>::min() + kStep + 7;
       ns < std::numeric_limits<std::int64_t>::max() - kStep; ns += kStep) {
    const UtcTime t{std::chrono::duration_cast<UtcTime::duration>(nanoseconds(ns))};
    ASSERT_EQ(format_micros_z(t), reference(t)) << ns;
  }
}

}  // namespace
}  // namespace quarn::core
