#include "core/unicode_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace quarn::core {

std::size_t unicode_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  if (bytes[0] < 0x80) return bytes[0] == ' ' || (bytes[0] >= 0x09 && bytes[0] <= 0x0D) ? 1 : 0;
  // A character is at most four bytes long.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(i) : 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (const std::size_t n = unicode_space_len(s)) s.remove_prefix(n);
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = s.size() - start;
    if (unicode_space_len(s.substr(start)) != n) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quarn::core
