#pragma once

// Reading and writing the date-time texts of the model's JSON records.
//
// Times are `std::chrono::system_clock::time_point` (UTC, nanoseconds since 1970, so years 1678
// to 2261 can be held; a text outside that span reads as "input is out of range").

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::core {

using UtcTime = std::chrono::system_clock::time_point;

// Reads an RFC 3339 date-time with offset, relaxed: "t" or a space for "T", "z" or "UTC" in any
// case for "Z", an offset with or without its colon, white space before the offset and after the
// value, up to nine significant fraction digits (more are read and ignored). Gives the moment in
// UTC, or the message "premature end of input", "input contains invalid characters",
// "trailing input" or "input is out of range".
Result<UtcTime, std::string> parse_rfc3339(std::string_view text);

// Reads a date-time without offset: year "-" month "-" day "T" hours ":" minutes ":" seconds
// with an optional fraction; white space may stand before each "-", "T", ":" and number and after
// the value; the "T" is upper case only; nothing else may follow ("trailing input"). The value is
// taken as UTC. Messages as for parse_rfc3339.
Result<UtcTime, std::string> parse_naive(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": always six fraction digits, finer parts cut off.
std::string format_micros_z(UtcTime t);
// The same text written into `buf` without allocating; it refers into `buf`.
using MicrosZBuffer = std::array<char, 48>;
std::string_view format_micros_z(UtcTime t, MicrosZBuffer& buf);
// "YYYY-MM-DDTHH:MM:SS" with a fraction only when the moment has one (three digits for whole
// milliseconds, six for whole microseconds, nine otherwise), then "Z".
std::string format_auto_z(UtcTime t);
// As format_auto_z without the "Z" (a date-time without offset).
std::string format_auto_naive(UtcTime t);

}  // namespace quarn::core
