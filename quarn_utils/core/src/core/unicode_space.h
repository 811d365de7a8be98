#pragma once

// Characters of the Unicode White_Space property at the ends of a UTF-8 text. Apart from the
// output formatting, so the time parser can use them without it.

#include <cstddef>
#include <string_view>

namespace quarn::core {

// Bytes of the character with the Unicode White_Space property that `s` starts with, or 0 (also
// when `s` does not start with a whole, valid UTF-8 character).
std::size_t unicode_space_len(std::string_view s);

// `s` without characters of the Unicode White_Space property at either end; trimming stops at
// bytes that are not valid UTF-8. The result refers into `s`.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quarn::core
