/*
 * Turns a cron pattern into one bit set per field. The text is split into blank-separated fields,
 * a lone "@" nickname is swapped for its pattern, and 5- or 6-field forms are padded to seven.
 * Each field is then split on commas, and every item sets the bits of the values it covers in one
 * 130-bit set per field. Finally the low bits of each set are copied into the schedule's
 * fixed-width masks, and the seven fields are joined into the kept pattern text.
 */
#include "model/scans/cron_pattern.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

namespace quarn::model::scans {

namespace {

using Bits = std::bitset<kCronLastYear - kCronFirstYear + 1>;

// Position i stands for min + i, so JAN is 1 and DEC is 12; the entries are upper-case because
// equals_ignoring_case upper-cases only the input.
constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  // Names standing for min, min + 1, ... (empty: numbers only).
  std::span<const std::string_view> names = {};
  bool question_mark = false;  // "?" means "*"
  // Years use 1970 here, so 1975 sets bit 5; every other field keeps 0 and sets bit n for value n.
  unsigned bit_base = 0;       // the value of bit 0
  // Set only for the day-of-week field, where 7 sets bit 0, the same bit as 0.
  bool seven_is_sunday = false;
};

// In the order of the normalised pattern.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"seconds", 0, 59},
    {"minutes", 0, 59},
    {"hours", 0, 23},
    {"day-of-month", 1, 31, {}, true},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 7, kDayNames, true, 0, true},
    {"year", kCronFirstYear, kCronLastYear, {}, false, kCronFirstYear},
}};

struct Nickname {
  std::string_view name;
  std::string_view pattern;
};
// Nicknames are matched exactly, so "@Daily" is refused even though month and day names ignore
// case.
constexpr Nickname kNicknames[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@hourly", "0 * * * *"},
};

// Field faults are plain texts until the pattern's error wraps them.
core::Unexpected<std::string> bad(std::string reason) { return {std::move(reason)}; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Runs of spaces and tabs separate fields, so leading, trailing or doubled blanks add no empty
// field; empty or all-blank text yields no field at all.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != b[i]) return false;
  }
  return true;
}

// A value of the field: a number, or a name where the field has names. Range is not checked.
core::Result<unsigned, std::string> parse_value(std::string_view s, const FieldSpec& spec) {
  if (s.empty()) return bad(std::string("a value is missing"));
  if (s[0] >= '0' && s[0] <= '9') {
    unsigned v = 0;
    // Only text starting with a digit is read as a number; "5x" parses 5 but leaves text over, so
    // it falls to the error below.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for unsigned, such as 99999999999, is reported as out of range rather
    // than as invalid.
    if (ec == std::errc::result_out_of_range) {
      return bad(fmt::format("value {} is out of range {}-{}", s, spec.min, spec.max));
    }
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  } else {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (equals_ignoring_case(s, spec.names[i])) return spec.min + static_cast<unsigned>(i);
    }
  }
  return bad(fmt::format("`{}` is not a valid value", s));
}

core::Result<unsigned, std::string> parse_in_range(std::string_view s, const FieldSpec& spec) {
  auto v = parse_value(s, spec);
  if (!v) return v;
  if (*v < spec.min || *v > spec.max) {
    return bad(fmt::format("value {} is out of range {}-{}", *v, spec.min, spec.max));
  }
  return v;
}

// One item of a field's list, added to `bits`.
core::Result<void, std::string> parse_item(std::string_view item, const FieldSpec& spec,
                                           Bits& bits) {
  if (item.empty()) return bad(std::string("an item of the list is empty"));
  std::string_view base = item;
  std::optional<unsigned> step;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    unsigned s = 0;
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), s);
    if (ec != std::errc() || end != step_text.data() + step_text.size() || s == 0) {
      return bad(fmt::format("step `{}` is not a whole number of at least 1", step_text));
    }
    step = s;
  }

  unsigned first = spec.min;
  unsigned last = spec.max;
  // "?" counts only in fields with question_mark set, that is day of month and day of week.
  if (base == "*" || (spec.question_mark && base == "?")) {
    // the whole range
  } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = parse_in_range(base.substr(0, dash), spec);
    if (!a) return bad(std::move(a).error());
    auto b = parse_in_range(base.substr(dash + 1), spec);
    if (!b) return bad(std::move(b).error());
    if (*a > *b) return bad(fmt::format("range {}-{} runs backwards", *a, *b));
    first = *a;
    last = *b;
  } else {
    auto a = parse_in_range(base, spec);
    if (!a) return bad(std::move(a).error());
    first = *a;
    // With a step, a lone start runs to the field's end: "5/20" in minutes gives 5, 25 and 45.
    if (!step) last = *a;  // "a/step" runs to the field's last value
  }

  const std::uint64_t by = step.value_or(1);
  // v is 64-bit, so adding even the largest unsigned step past `last` cannot wrap around;
  // "10-20/5" sets 10, 15 and 20, and "5-7" in day of week sets bits 5, 6 and 0.
  for (std::uint64_t v = first; v <= last; v += by) {
    const bool sunday = spec.seven_is_sunday && v == 7;
    bits.set(sunday ? 0 : static_cast<std::size_t>(v - spec.bit_base));
  }
  return {};
}

core::Result<Bits, std::string> parse_field(std::string_view text, const FieldSpec& spec) {
  Bits bits;
  std::size_t start = 0;
  while (true) {
    // Items are split on commas and all add to the same set, so repeats are harmless; an empty
    // item as in "1,,2" or "1," is refused.
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto s = parse_item(item, spec, bits); !s) return bad(std::move(s).error());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

template <class T>
T low_bits(const Bits& b) {
  T out = 0;
  // Copies bits 0 to width-1; every field's values fit its mask (seconds up to 59 in 64 bits, days
  // of week 0 to 6 in 8 bits), so nothing is dropped.
  for (std::size_t i = 0; i < sizeof(T) * 8; ++i) {
    if (b.test(i)) out = static_cast<T>(out | (T{1} << i));
  }
  return out;
}

core::Error cron_error(std::string reason) {
  return core::Error("invalid cron pattern: " + std::move(reason));
}

}  // namespace

core::Result<CronSchedule> parse_cron_pattern(std::string_view text) {
  std::vector<std::string_view> fields = split_fields(text);
  // A nickname is recognised only as the sole field; "@daily 5" has two fields and fails the count
  // check below.
  if (fields.size() == 1 && !fields[0].empty() && fields[0][0] == '@') {
    const Nickname* found = nullptr;
    for (const auto& n : kNicknames) {
      if (n.name == fields[0]) found = &n;
    }
    if (!found) return core::fail(cron_error(fmt::format("unknown nickname `{}`", fields[0])));
    fields = split_fields(found->pattern);
  }
  if (fields.size() < 5 || fields.size() > 7) {
    return core::fail(cron_error(fmt::format("expected 5 to 7 fields, found {}", fields.size())));
  }
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() == 6) fields.push_back("*");

  CronSchedule out;
  std::array<Bits, 7> sets;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto bits = parse_field(fields[i], kFields[i]);
    if (!bits) {
      return core::fail(
          cron_error(fmt::format("{} field `{}`: {}", kFields[i].name, fields[i], bits.error())));
    }
    sets[i] = *bits;
    if (i > 0) out.pattern += ' ';
    // The kept pattern holds each field as written, so "0 0 * * MON" keeps MON rather than 1.
    out.pattern += fields[i];
  }
  out.seconds = low_bits<std::uint64_t>(sets[0]);
  out.minutes = low_bits<std::uint64_t>(sets[1]);
  out.hours = low_bits<std::uint32_t>(sets[2]);
  out.days_of_month = low_bits<std::uint32_t>(sets[3]);
  out.months = low_bits<std::uint16_t>(sets[4]);
  out.days_of_week = low_bits<std::uint8_t>(sets[5]);
  out.years = sets[6];
  return out;
}

}  // namespace quarn::model::scans
