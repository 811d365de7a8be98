#pragma once

// UTF-8 checks for texts that arrive as bytes.

#include <string>
#include <string_view>

namespace quarn::crypto {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// "substitution of maximal subparts" practice, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarn::crypto
