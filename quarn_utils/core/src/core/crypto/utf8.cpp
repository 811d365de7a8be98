/*
 * Checks and repairs UTF-8 and converts UTF-16 to UTF-8. utf8_sequence_at is the one decoder of
 * sequence boundaries: first_invalid_utf8 walks it and stops at the first failure, while lossy
 * walks it and substitutes U+FFFD, skipping either the reported bad subpart or a single byte.
 * utf16_to_utf8 joins surrogate pairs into code points and writes every code point through
 * append_utf8.
 */
#include "core/crypto/utf8.h"

namespace quarn::core::crypto {

namespace {

// `bytes` with every ill-formed part replaced by U+FFFD: the maximal subpart, or one byte.
std::string lossy(std::string_view bytes, bool per_byte) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence_at(bytes, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Subpart mode skips the whole bad prefix: E2 82 followed by 'A' reports consumed 2 and
      // yields one U+FFFD. Per-byte mode advances one byte; the next pass then sees 82, a lone
      // continuation byte, and adds a second U+FFFD.
      i += per_byte ? 1 : consumed;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  // ASCII is a complete one-byte sequence.
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte gets a narrowed range: E0 and F0 raise the lower bound against overlong
  // forms, ED lowers the upper bound against surrogates, and F4 lowers it against values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 == 0xe0) {
    need = 2, lo = 0xa0;
  } else if ((b0 >= 0xe1 && b0 <= 0xec) || b0 == 0xee || b0 == 0xef) {
    need = 2;
  } else if (b0 == 0xed) {
    need = 2, hi = 0x9f;
  } else if (b0 == 0xf0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xf1 && b0 <= 0xf3) {
    need = 3;
  } else if (b0 == 0xf4) {
    need = 3, hi = 0x8f;
  } else {
    // C0, C1, F5-FF and the continuation bytes 80-BF can never start a sequence; each one is a
    // single bad byte.
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range =
        i + k < s.size() && b(i + k) >= (k == 1 ? lo : 0x80) && b(i + k) <= (k == 1 ? hi : 0xbf);
    if (!in_range) {
      // consumed counts the lead byte plus the valid continuations before the failing position;
      // running off the end of the input counts the same way, so a trailing E2 82 gives 2.
      consumed = k;
      return 0;
    }
  }
  return need + 1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes for U+0800 to U+FFFF: U+20AC becomes E2 82 AC, the top four bits and then two
    // six-bit groups.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Combines the two bytes in the chosen order; an odd last byte lies beyond units and is never
    // read.
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit_at(i);
    // A high surrogate pairs only with a low surrogate right after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Any surrogate reaching this point is unpaired (a low one, or a high one without its low
    // partner) and becomes U+FFFD.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence_at(bytes, i, consumed);
    // The reported offset is that of the lead byte, not of the failing continuation byte.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) { return lossy(bytes, false); }

std::string utf8_lossy_per_byte(std::string_view bytes) { return lossy(bytes, true); }

}  // namespace quarn::core::crypto
