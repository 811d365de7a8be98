#include "core/shown_text.h"

#include <fmt/format.h>

#include "core/crypto/utf8.h"

namespace quarn::core {

std::string shown_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t len = crypto::utf8_sequence_at(text, i, bad);
    if (len == 0) {
      for (const std::size_t end = i + bad; i < end; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = len > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto last = static_cast<unsigned char>(text[i + len - 1]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next < 0xa0) {
      // U+0080 to U+009F: NEL (U+0085) ends a line for some readers, CSI (U+009B) drives a
      // terminal as ESC [ does.
      out += fmt::format("\\u{{{:x}}}", next);
    } else if (c == 0xe2 && next == 0x80 && (last == 0xa8 || last == 0xa9)) {
      out += last == 0xa8 ? "\\u{2028}" : "\\u{2029}";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quarn::core
