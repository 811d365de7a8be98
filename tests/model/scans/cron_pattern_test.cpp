/*
 * Checks parse_cron_pattern on three kinds of input. The first kind is texts of five to seven
 * fields, or an @-nickname, that must come out as a seven-field pattern string. The second is
 * texts whose parsed per-field bit sets are compared with expected masks, and the third is texts
 * that must be refused with an exact message. The expected masks come from two local helpers that
 * set bit v for value v. Each table-driven loop opens a SCOPED_TRACE, so a failure names the input
 * text.
 */
#include "model/scans/cron_pattern.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace quarn::model::scans {
namespace {

// Sets bit v of a T for each listed value; bits<std::uint8_t>({0, 6}) gives 0b1000001, which is
// 65. The cast back to T is needed because the shift and OR promote narrow types to int.
template <class T>
T bits(std::initializer_list<unsigned> values) {
  T out = 0;
  for (unsigned v : values) out = static_cast<T>(out | (T{1} << v));
  return out;
}
// Sets every bit from first to last inclusive. all_bits<std::uint16_t>(1, 12) gives 0x1FFE, with
// bit 0 left clear because months start at 1.
template <class T>
T all_bits(unsigned first, unsigned last) {
  T out = 0;
  for (unsigned v = first; v <= last; ++v) out = static_cast<T>(out | (T{1} << v));
  return out;
}

// A short text is widened. Five fields gain a leading seconds field of 0 and a trailing year field
// of *, six fields gain only the year, and seven are kept as written. Runs of spaces and tabs
// between and around fields are ignored, and so are spaces around a nickname.
TEST(CronPatternTest, FieldCountsAndNicknamesNormaliseToSevenFields) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  const Case cases[] = {
      {"0 * * * *", "0 0 * * * * *"},
      {"*/5 * * * * *", "*/5 * * * * * *"},
      {"0 30 9 * * MON-FRI 2030", "0 30 9 * * MON-FRI 2030"},
      {"  0\t1  2 3 4  ", "0 0 1 2 3 4 *"},
      {"@yearly", "0 0 0 1 1 * *"},
      {"@annually", "0 0 0 1 1 * *"},
      {"@monthly", "0 0 0 1 * * *"},
      {"@weekly", "0 0 0 * * 0 *"},
      {"@daily", "0 0 0 * * * *"},
      {"@hourly", "0 0 * * * * *"},
      {" @daily ", "0 0 0 * * * *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_cron_pattern(c.text);
    // ASSERT stops this case before s is dereferenced when the parse fails, and the streamed error
    // text shows why.
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->pattern, c.pattern);
  }
}

TEST(CronPatternTest, ValueSets) {
  auto hourly = parse_cron_pattern("0 * * * *");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(hourly->seconds, bits<std::uint64_t>({0}));
  EXPECT_EQ(hourly->minutes, bits<std::uint64_t>({0}));
  EXPECT_EQ(hourly->hours, all_bits<std::uint32_t>(0, 23));
  EXPECT_EQ(hourly->days_of_month, all_bits<std::uint32_t>(1, 31));
  EXPECT_EQ(hourly->months, all_bits<std::uint16_t>(1, 12));
  EXPECT_EQ(hourly->days_of_week, all_bits<std::uint8_t>(0, 6));
  // The year set is a bitset rather than an integer mask, so it is checked with all(); an absent
  // year field allows every supported year.
  EXPECT_TRUE(hourly->years.all());

  auto s = parse_cron_pattern("*/15 5,10-12,50/4 0-23/6 ? jan,Mar-MAY,12 5-7 2030-2040/5,2099");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->seconds, bits<std::uint64_t>({0, 15, 30, 45}));
  EXPECT_EQ(s->minutes, bits<std::uint64_t>({5, 10, 11, 12, 50, 54, 58}));
  EXPECT_EQ(s->hours, bits<std::uint32_t>({0, 6, 12, 18}));
  EXPECT_EQ(s->days_of_month, all_bits<std::uint32_t>(1, 31));
  EXPECT_EQ(s->months, bits<std::uint16_t>({1, 3, 4, 5, 12}));
  EXPECT_EQ(s->days_of_week, bits<std::uint8_t>({0, 5, 6}));  // 7 is Sunday too
  EXPECT_EQ(s->years.count(), 4u);
  for (unsigned y : {2030u, 2035u, 2040u, 2099u})
    EXPECT_TRUE(s->years.test(y - kCronFirstYear)) << y;

  auto names = parse_cron_pattern("0 0 L_is_not_allowed * *");
  EXPECT_FALSE(names);
  auto days = parse_cron_pattern("0 0 * * sun,SAT");
  ASSERT_TRUE(days);
  EXPECT_EQ(days->days_of_week, bits<std::uint8_t>({0, 6}));
}

TEST(CronPatternTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Fields are named by position after widening, so a five-field text blames minutes for its first
  // field while a six-field text blames seconds. Nicknames are matched case-sensitively. An
  // overlong number is reported with all its digits, not wrapped. Names are accepted only in the
  // month and day-of-week fields, and `?` is refused outside day-of-month.
  const Case cases[] = {
      {"", "invalid cron pattern: expected 5 to 7 fields, found 0"},
      {"* * * *", "invalid cron pattern: expected 5 to 7 fields, found 4"},
      {"* * * * * * * *", "invalid cron pattern: expected 5 to 7 fields, found 8"},
      {"@reboot", "invalid cron pattern: unknown nickname `@reboot`"},
      {"@Daily", "invalid cron pattern: unknown nickname `@Daily`"},
      {"@daily *", "invalid cron pattern: expected 5 to 7 fields, found 2"},
      {"60 * * * * *", "invalid cron pattern: seconds field `60`: value 60 is out of range 0-59"},
      {"61 * * * *", "invalid cron pattern: minutes field `61`: value 61 is out of range 0-59"},
      {"* 24 * * *", "invalid cron pattern: hours field `24`: value 24 is out of range 0-23"},
      {"* * 0 * *", "invalid cron pattern: day-of-month field `0`: value 0 is out of range 1-31"},
      {"* * * 13 *", "invalid cron pattern: month field `13`: value 13 is out of range 1-12"},
      {"* * * * 8", "invalid cron pattern: day-of-week field `8`: value 8 is out of range 0-7"},
      {"0 * * * * * 1969",
       "invalid cron pattern: year field `1969`: value 1969 is out of range 1970-2099"},
      {"* * * * * 99999999999",
       "invalid cron pattern: day-of-week field `99999999999`: value 99999999999 is out of range "
       "0-7"},
      {"5-1 * * * *", "invalid cron pattern: minutes field `5-1`: range 5-1 runs backwards"},
      {"*/0 * * * *",
       "invalid cron pattern: minutes field `*/0`: step `0` is not a whole number of at least 1"},
      {"*/ * * * *",
       "invalid cron pattern: minutes field `*/`: step `` is not a whole number of at least 1"},
      {"*/-1 * * * *",
       "invalid cron pattern: minutes field `*/-1`: step `-1` is not a whole number of at least 1"},
      {"1/2/3 * * * *",
       "invalid cron pattern: minutes field `1/2/3`: step `2/3` is not a whole number of at least "
       "1"},
      {"1,,2 * * * *", "invalid cron pattern: minutes field `1,,2`: an item of the list is empty"},
      {"1, * * * *", "invalid cron pattern: minutes field `1,`: an item of the list is empty"},
      {"? * * * *", "invalid cron pattern: minutes field `?`: `?` is not a valid value"},
      {"* * * JANUARY *",
       "invalid cron pattern: month field `JANUARY`: `JANUARY` is not a valid value"},
      {"* * * * MON-", "invalid cron pattern: day-of-week field `MON-`: a value is missing"},
      {"* * JAN * *", "invalid cron pattern: day-of-month field `JAN`: `JAN` is not a valid value"},
      {"* * * * * * MON", "invalid cron pattern: year field `MON`: `MON` is not a valid value"},
      {"+5 * * * *", "invalid cron pattern: minutes field `+5`: `+5` is not a valid value"},
      {"5L * * * *", "invalid cron pattern: minutes field `5L`: `5L` is not a valid value"},
      {"* * * * 1#2", "invalid cron pattern: day-of-week field `1#2`: `1#2` is not a valid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_cron_pattern(c.text);
    // On an unexpected success, the streamed pattern shows what the text was read as.
    ASSERT_FALSE(s) << s->pattern;
    EXPECT_EQ(s.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace quarn::model::scans
