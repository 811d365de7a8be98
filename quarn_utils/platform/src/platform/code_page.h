#pragma once

// The console code page ("OEM code page") in which console programs read their standard input
// and write their output (the UTF-8 checks are core/crypto/utf8.h).
//
// Linux stand-in: the console code page is UTF-8, so text is written unchanged. Output bytes
// that are not valid UTF-8 are decoded as ISO-8859-1 (each byte one character, U+0000 to
// U+00FF): the nearest single-byte legacy code page, which cannot fail and keeps every byte
// recognisable instead of replacing it.

#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

// Decodes console-program output that is not valid UTF-8 into UTF-8 text. Fails with the
// system's text when the bytes do not belong to the code page (never on Linux).
core::Result<std::string> decode_console_bytes(std::string_view bytes);

// Encodes UTF-8 text into the console code page. Fails when `text` is not valid UTF-8 (it cannot
// be read as characters at all); characters the code page lacks become its default character.
core::Result<std::string> encode_console_text(std::string_view text);

}  // namespace quarn::platform
