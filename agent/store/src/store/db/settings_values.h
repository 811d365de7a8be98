#pragma once

// How setting values are written: the text formats of the settings table's values. Each reader
// takes the stored text and gives the value or why it is not one; nothing here touches the table.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"
#include "logger/logger.h"

namespace quarn::store::db::settings_db {

// An unsigned decimal of the width of T: digits only, optionally after one "+", fitting in T.
// "0", "+7" and "0042" read; "", "+", " 7", "-0" and "7.0" do not.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

// A span of time with whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  // The same span as std::chrono nanoseconds, capped at the largest value they hold (about 292
  // years).
  std::chrono::nanoseconds to_nanoseconds() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// A JSON duration: {"secs": u64, "nanos": u32} or [secs, nanos], both required; nanoseconds of a
// second or more carry into the seconds (an overflow is an error). White space may surround the
// value, nothing else may follow it. The error is the JSON reader's text.
core::Result<Duration> parse_duration(std::string_view text);

// A level name: the text is decoded as the contents of a JSON string, then compared with OFF,
// ERROR, WARN, INFO, DEBUG and TRACE ignoring ASCII case.
core::Result<logger::Level> parse_log_level(std::string_view text);

// A logger kind: decoded like a level name, then exactly "Terminal", "File" or "WinEventViewer".
core::Result<logger::LogProvider> parse_log_provider(std::string_view text);

// A stored address: `text` when it is there and an absolute URL, else `fallback` (a built-in
// address). The text is used as given (no normalising beyond the URL reader's).
core::Url url_or(const std::string* text, core::Url fallback);

}  // namespace quarn::store::db::settings_db
