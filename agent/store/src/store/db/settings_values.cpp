/*
 * Reads the text formats of stored settings values. Durations are read as a JSON record whose raw
 * fields are then normalised by carrying whole seconds out of the nanoseconds. Level and provider
 * names are first decoded as the contents of a JSON string and then matched against fixed tables.
 * Addresses fall back to a given URL.
 */
#include "store/db/settings_values.h"

#include <array>
#include <utility>

#include "json/rules.h"

namespace quarn::store::db::settings_db {

namespace {

// The fields as read, before the carry. `nanos` may still hold one second or more here.
struct DurationFields {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// A function-local static, so the record is built once, on the first call, and C++ makes that
// first initialisation thread-safe.
const json::Record<DurationFields>& duration_record() {
  static const json::Record<DurationFields> r("Duration",
                                              {
                                                  json::field("secs", &DurationFields::secs),
                                                  json::field("nanos", &DurationFields::nanos),
                                              });
  return r;
}

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The text as the contents of a JSON string: escapes decoded, a bare quote or control character
// refused.
core::Result<std::string> decode_as_json_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return json::read_text(quoted,
                         [](json::Val v, const json::Ctx& c) { return json::read_string(v, c); });
}

// Only ASCII a–z are folded; every other byte, including non-ASCII ones, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::chrono::nanoseconds Duration::to_nanoseconds() const {
  using ns = std::chrono::nanoseconds;
  constexpr auto kMax = static_cast<std::uint64_t>(ns::max().count());
  // This holds exactly when secs × 10⁹ + nanos ≤ kMax, tested without computing the product that
  // could overflow. With kMax about 9.22×10¹⁸, any secs above about 9.22×10⁹ returns the cap.
  if (secs > (kMax - nanos) / kNanosPerSecond) return ns::max();
  return ns(static_cast<ns::rep>(secs * kNanosPerSecond + nanos));
}

core::Result<Duration> parse_duration(std::string_view text) {
  auto fields = json::read_text(
      text, [](json::Val v, const json::Ctx& c) { return duration_record().read(v, c); });
  if (!fields) return core::fail(std::move(fields).error());
  Duration d;
  // nanos is a u32, so the carry is at most 4. For example, secs 1 and nanos 2,500,000,000 give
  // secs 3 and nanos 500,000,000.
  const std::uint64_t carry = fields->nanos / kNanosPerSecond;
  // Tested before the addition, because a u64 sum that overflowed would wrap rather than fail.
  if (fields->secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return core::fail("overflow deserializing Duration");
  }
  d.secs = fields->secs + carry;
  d.nanos = fields->nanos % kNanosPerSecond;
  return d;
}

core::Result<logger::Level> parse_log_level(std::string_view text) {
  auto decoded = decode_as_json_string(text);
  if (!decoded) return core::fail(std::move(decoded).error());
  static constexpr std::array<std::pair<std::string_view, logger::Level>, 6> kLevels = {{
      {"OFF", logger::Level::Off},
      {"ERROR", logger::Level::Error},
      {"WARN", logger::Level::Warn},
      {"INFO", logger::Level::Info},
      {"DEBUG", logger::Level::Debug},
      {"TRACE", logger::Level::Trace},
  }};
  // The names are distinct, so at most one entry can match and the table's order does not change
  // the result.
  for (const auto& [name, level] : kLevels) {
    if (equals_ignoring_ascii_case(*decoded, name)) return level;
  }
  return core::fail("attempted to convert a string that doesn't match an existing log level");
}

core::Result<logger::LogProvider> parse_log_provider(std::string_view text) {
  auto decoded = decode_as_json_string(text);
  if (!decoded) return core::fail(std::move(decoded).error());
  static constexpr std::array<std::string_view, 3> kNames = {"Terminal", "File", "WinEventViewer"};
  static constexpr std::array<logger::LogProvider, 3> kProviders = {
      logger::LogProvider::Terminal, logger::LogProvider::File,
      logger::LogProvider::WinEventViewer};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Unlike level names, provider names are compared case-sensitively: "file" is refused.
    if (*decoded == kNames[i]) return kProviders[i];
  }
  return core::fail(json::unknown_variant(*decoded, kNames));
}

core::Url url_or(const std::string* text, core::Url fallback) {
  if (text != nullptr) {
    // A text that is not a valid URL falls through to `fallback` without any error.
    if (auto parsed = core::Url::parse(*text)) return std::move(*parsed);
  }
  return fallback;
}

}  // namespace quarn::store::db::settings_db
