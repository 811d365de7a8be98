#pragma once

// The pieces of JSON reading shared by every typed reader of the agent (the model's readers and
// the release manifest): nlohmann's SAX parser with positions, its syntax errors in the
// readers' own wording, places in the text and the texts of found values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::json::text {

// An input iterator over the text that publishes how far the parser has read, so every SAX
// event can be tied to a byte offset (nlohmann's events carry no position).
struct TrackingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** sink = nullptr;

  reference operator*() const { return *p; }
  TrackingIter& operator++() {
    ++p;
    *sink = p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIter& a, const TrackingIter& b) { return a.p == b.p; }
  friend bool operator!=(const TrackingIter& a, const TrackingIter& b) { return a.p != b.p; }
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a JSON string holds as they are, with no escape and no UTF-8 sequence to check:
// printable ASCII but '"' and '\\'. By byte value.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The first byte in [p, end) that is not plain (see kPlainStringByte), or `end`: eight bytes at a
// time while they are all plain, then byte by byte.
inline const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Whether any byte of `v` is zero: exact as to whether there is one.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // A byte below 0x20 (the subtraction borrows only there, the high bits being clear), a
    // byte of 0x80 or more, a quote, a backslash.
    const std::uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                                  has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
    if (special != 0) break;
    p += 8;
  }
  while (p != end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A syntax error of nlohmann's parser (`what`) in the readers' wording ("EOF while parsing a
// value", "trailing characters", "invalid number", ...). `pos` is nlohmann's count of bytes
// read, which passes the text's size when it met the end.
std::string syntax_message(const std::string& what, std::string_view text, std::size_t pos);

// Whether a syntax error of that wording is blamed at the first byte of the offending token
// (plus one) rather than where the parser stopped.
bool blamed_at_token(const std::string& message);

// " at line L column C" for a byte offset of the text: L counts lines from 1, C the bytes of
// that line before the offset.
std::string place(std::string_view text, std::size_t pos);

// A floating-point number as the shortest decimal text that reads back as it, without exponent
// and with at least one fraction digit ("5.0", "1000.0", "0.0001").
std::string format_float(double v);

// The text in double quotes with \", \\, \t, \r, \n and \u{..} escapes for other control
// characters, and for the C1 controls (U+0080 to U+009F) and the line and paragraph separators
// (U+2028, U+2029) as core::shown_escaped escapes them (the debug form of a text). Other bytes,
// also those that are not UTF-8, are kept.
std::string debug_quote(std::string_view s);

// The end of a number token that starts at `begin` (nlohmann reads one byte past it).
std::size_t number_end(std::string_view text, std::size_t begin);
// For a number token at `begin` with a leading zero ("01"), the place its "invalid number" error
// is blamed at; none for a well-formed number.
std::optional<std::size_t> leading_zero(std::string_view text, std::size_t begin);

}  // namespace quarn::json::text
