/*
 * Linux console text conversions: decoding reads every byte as ISO-8859-1 and never fails, while
 * encoding only checks that the text is valid UTF-8 and returns it unchanged.
 */
#include <fmt/format.h>

#include <cstdint>

#include "core/crypto/utf8.h"
#include "platform/code_page.h"

namespace quarn::platform {

core::Result<std::string> decode_console_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Bytes 0x80 to 0xFF become two-byte UTF-8, so 0xE9 gives 0xC3 0xA9; the doubled reserve
      // covers this worst case.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

core::Result<std::string> encode_console_text(std::string_view text) {
  if (auto bad = core::crypto::first_invalid_utf8(text)) {
    return core::fail(fmt::format("invalid UTF-8 sequence at byte {}", *bad));
  }
  return std::string(text);
}

}  // namespace quarn::platform
