/*
 * Checks and repairs UTF-8 one sequence at a time: sequence_at measures the sequence that starts
 * at an index, is_valid_utf8 fails at the first ill-formed one, and utf8_lossy copies well-formed
 * sequences and writes one U+FFFD for each maximal ill-formed subpart.
 */
#include "crypto/utf8.h"

namespace quarn::crypto {

namespace {

// Length of the well-formed sequence at `i`, or 0 when ill-formed; `*consumed` then counts the
// bytes of the maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* consumed) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The second byte's narrower range refuses overlong forms, surrogates and code points above
  // U+10FFFF: E0 needs A0..BF, ED 80..9F, F0 90..BF and F4 80..8F.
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
    *consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range =
        i + k < s.size() && b(i + k) >= (k == 1 ? lo : 0x80) && b(i + k) <= (k == 1 ? hi : 0xbf);
    if (!in_range) {
      *consumed = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = sequence_at(bytes, i, &consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t n = sequence_at(bytes, i, &consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quarn::crypto
