/*
 * Converts bytes to lower-case hex text and back; decoding maps each character pair through
 * digit_value, stops at the first bad character and reports that character's offset.
 */
#include "core/crypto/hex.h"

#include <fmt/format.h>

namespace quarn::core::crypto {

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high nibble is written first, so byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // An odd length fails before any character is examined.
  if (text.size() % 2 != 0) return fail(fmt::format("odd hex length {}", text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Points at the bad character of the pair: "g1" reports offset 0, "1g" offset 1.
      const std::size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      return fail(fmt::format("invalid hex character 0x{:02x} at offset {}",
                              static_cast<unsigned char>(text[at]), at));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace quarn::core::crypto
