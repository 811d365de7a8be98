/*
 * Detects and escapes the characters that can end or rewrite a line of text. line_breaker_at
 * recognises the C1 controls (two UTF-8 bytes, C2 80 to C2 9F) and U+2028/U+2029 (E2 80 A8/A9) by
 * their bytes. holds_control_character uses it to test a text; shown_escaped uses it while walking
 * the text one UTF-8 sequence at a time.
 */
#include "core/shown_text.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/crypto/utf8.h"

namespace quarn::core {

std::optional<LineBreaker> line_breaker_at(std::string_view text, std::size_t i) {
  // Reads past the end return 0, which matches no lead byte, so a sequence cut short at the end is
  // not treated as a breaker.
  const auto at = [text](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U;
  };
  if (at(i) == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) {
    return LineBreaker{static_cast<char32_t>(at(i + 1)), 2};
  }
  if (at(i) == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
    return LineBreaker{at(i + 2) == 0xa8 ? U'\u2028' : U'\u2029', 3};
  }
  return std::nullopt;
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // Only the C1 code points (up to 0x9F) count here; the line and paragraph separators are
    // deliberately left out.
    if (const auto breaker = line_breaker_at(text, i); breaker && breaker->code_point <= 0x9f) {
      return true;
    }
  }
  return false;
}

std::string shown_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    // A zero length marks an ill-formed sequence; each of its `bad` bytes is then written as \xNN
    // on its own and the walk resumes after them.
    const std::size_t len = crypto::utf8_sequence_at(text, i, bad);
    if (len == 0) {
      for (const std::size_t end = i + bad; i < end; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (const auto breaker = line_breaker_at(text, i)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(breaker->code_point));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quarn::core
