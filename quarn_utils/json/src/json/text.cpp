/*
 * Turns a JSON parser's error text into short messages, and holds small text helpers used around
 * reading and writing. syntax_message picks a message by searching the parser's text for known
 * phrases. blamed_at_token and place help report where an error happened. format_float,
 * debug_quote, number_end and leading_zero format or scan single values with no shared state, so
 * they can be called in any order.
 */
#include "json/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/shown_text.h"

namespace quarn::json::text {

// Picks the message by substrings of the parser's text `what`. The specific string checks must
// stay ahead of the general "invalid string" check, or that check would take them first. Anything
// left falls back to what the parser expected at that point.
std::string syntax_message(const std::string& what, std::string_view text, std::size_t pos) {
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  auto context_is = [&](const char* ctx) {
    return what.find(std::string("while parsing ") + ctx + " -") != std::string::npos;
  };
  // A position past the text counts as end of input, just as the parser's own phrase does.
  const bool at_eof = pos > text.size() || has("unexpected end of input");
  // What the parser expected next, by where it was.
  auto by_context = [&]() -> std::string {
    if (context_is("object key"))
      return at_eof ? "EOF while parsing an object" : "key must be a string";
    if (context_is("object separator"))
      return at_eof ? "EOF while parsing an object" : "expected `:`";
    if (context_is("object")) return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (context_is("array")) return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";
    return at_eof ? "EOF while parsing a value" : "expected value";
  };
  if (has("number overflow")) return "number out of range";
  if (has("; expected end of input")) return "trailing characters";
  if (has("invalid string: missing closing quote")) return "EOF while parsing a string";
  if (has("invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (has("invalid string: forbidden character after backslash") ||
      has("must be followed by 4 hex digits")) {
    return at_eof ? "EOF while parsing a string" : "invalid escape";
  }
  if (has("surrogate U+D800..U+DBFF must be followed"))
    return "lone leading surrogate in hex escape";
  if (has("invalid string")) return "invalid unicode code point";
  if (has("invalid number")) return at_eof ? "EOF while parsing a value" : "invalid number";
  // Steps back from just before `pos`, past whitespace. For "[1, ]" with pos 5, the scan starts at
  // index 4, skips the space and finds ',' at 2, so the message is "trailing comma".
  if (has("unexpected ']'") || has("unexpected '}'")) {
    // A closing bracket right after a comma.
    std::size_t i = std::min(pos, text.size());
    i = i > 0 ? i - 1 : 0;
    while (i > 0) {
      --i;
      if (!is_ws(text[i])) break;
    }
    if (i < text.size() && text[i] == ',') return "trailing comma";
  }
  return by_context();
}

// True for messages whose position is the offending token itself: those starting "expected" or
// "trailing", and the key-string message.
bool blamed_at_token(const std::string& message) {
  return message.rfind("expected", 0) == 0 || message.rfind("trailing", 0) == 0 ||
         message == "key must be a string";
}

std::string place(std::string_view text, std::size_t pos) {
  const std::size_t p = std::min(pos, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, p - line_start);
}

// Writes the value in plain decimal, never with an exponent, built from the shortest scientific
// form. 1.5e+02 gives digits "15" and point 3, so "150.0". 1.5e-03 gives point -2, so "0.0015".
// 1.25e+00 gives "1.25".
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const auto breaker = core::line_breaker_at(s, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(breaker->code_point));
      i += breaker->length - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Gives the index just past a number-shaped run: an optional minus, digits, an optional fraction
// and an optional exponent. None of the digit runs has to be non-empty.
std::size_t number_end(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  auto digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  if (i < text.size() && text[i] == '-') ++i;
  while (digit(i)) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (digit(i)) ++i;
  }
  return i;
}

// Finds an integer part of more than one digit that starts with '0'. For "-012" it gives 3, two
// past that zero; otherwise it gives none.
std::optional<std::size_t> leading_zero(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t first_digit = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i - first_digit > 1 && text[first_digit] == '0') return first_digit + 2;
  return std::nullopt;
}

}  // namespace quarn::json::text
