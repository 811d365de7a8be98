#pragma once

// UTF-8 checks for texts that arrive as bytes, and the writing of a code point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core::crypto {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The offset of the first ill-formed sequence; none when `bytes` is well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// "substitution of maximal subparts" practice, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

// `bytes` with each byte that does not belong to a well-formed sequence replaced by U+FFFD, one
// for each byte, so the count of bad bytes shows (a host name, say).
std::string utf8_lossy_per_byte(std::string_view bytes);

// The length of the well-formed sequence at `bytes[i]` (1 for ASCII), or 0 when it is ill-formed;
// `bad` then counts the bytes of the maximal subpart to replace (at least 1).
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad);

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// UTF-16 `bytes` (big- or little-endian, a byte-order mark kept as U+FEFF) as UTF-8: each
// unpaired surrogate becomes U+FFFD, an odd last byte is dropped.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

}  // namespace quarn::core::crypto
