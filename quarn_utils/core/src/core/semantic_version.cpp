/*
 * Parses, prints and orders semantic version strings. Version::parse cuts the text at the first
 * '+' (build metadata) and then at the first '-' (pre-release). It reads the three dotted numbers
 * with parse_number and both identifier lists with parse_identifiers, and it returns the first
 * error met. to_string rebuilds the text with join. operator<=> compares the three numbers, then
 * the pre-release lists, then the build lists, each list through compare_identifiers. The helpers
 * hold no state.
 */
#include "core/semantic_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <system_error>

namespace quarn::core {

namespace {

// An empty string is not digits, so callers that need "numeric or not" never treat an empty
// segment as the number zero.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // The cast to unsigned char keeps bytes above 0x7F inside the range std::isalnum accepts.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// The checks run in a fixed order, and that order picks the message: empty, then a non-digit, then
// a leading zero ("0" passes, "01" fails), then overflow.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail(fmt::format("empty string, expected a {} version number", what));
  if (!is_digits(s)) return fail(fmt::format("unexpected character in {} version number", what));
  if (s.size() > 1 && s[0] == '0')
    return fail(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only digits reach from_chars, so the one failure left is out of range, e.g.
  // "18446744073709551616" (2^64).
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

// Splits on every dot, so "rc..1" or a trailing "rc." yields an empty segment and fails. The
// leading-zero rule applies to pre-release only: "01" fails there but is kept in build metadata,
// and "0a" passes both because it is not all digits.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  for (;;) {
    const auto dot = s.find('.');
    // With no dot, substr(0, npos) takes the whole remainder as the last segment.
    const std::string_view part = s.substr(0, dot);
    if (part.empty()) return fail(fmt::format("empty identifier segment in {}", what));
    if (!is_identifier(part)) return fail(fmt::format("unexpected character in {}", what));
    if (pre_release && part.size() > 1 && part[0] == '0' && is_digits(part)) {
      return fail("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return out;
}

// Numeric identifiers by value (leading zeros of build metadata do not count, then the raw text
// decides), numeric before alphanumeric, alphanumeric in ASCII order; a shorter list that is a
// prefix of the other is lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = is_digits(a[i]);
    const bool bn = is_digits(b[i]);
    if (an && bn) {
      // Numbers are compared as text so that no length can overflow. Leading zeros are stripped
      // down to one digit; after that the longer string is the larger value ("10" > "9"), and
      // equal lengths compare digit by digit.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
      // Reached only when the values are equal but the raw texts differ, which can happen only in
      // build metadata: "007" < "7" because '0' < '7'.
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
      continue;
    }
    // A numeric identifier is lower than an alphanumeric one, e.g. "1" < "alpha".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
  }
  // When all shared identifiers are equal, the shorter list is lower: ["rc"] < ["rc", "1"], and an
  // empty list is lower than any other.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  std::optional<std::string_view> build;
  // The build part is cut off first so that a hyphen inside it is not read as a pre-release:
  // "1.2.3+b-1" has build "b-1" and no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::optional<std::string_view> pre;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const auto d1 = rest.find('.');
  // With no dot at all, a bad major number is reported before the missing minor, e.g. "x" fails on
  // major and "1" fails on minor.
  if (d1 == std::string_view::npos) {
    auto major = parse_number(rest, "major");
    if (!major) return fail(major.error());
    return fail("unexpected end of input while parsing minor version number");
  }
  const auto d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) {
    return fail("unexpected end of input while parsing patch version number");
  }
  auto major = parse_number(rest.substr(0, d1), "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // A '-' followed by nothing ("1.2.3-") yields an empty pre segment and fails with an empty
  // identifier segment.
  if (pre) {
    auto ids = parse_identifiers(*pre, true);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = parse_identifiers(*build, false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // An empty list prints no separator.
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, a release is greater than any of its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build lists compare like pre-release lists, so 1.0.0 < 1.0.0+b7 because the empty list is a
  // prefix.
  return compare_identifiers(a.build, b.build);
}

}  // namespace quarn::core
