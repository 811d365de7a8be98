#pragma once

// Hexadecimal text: written in lower case, two digits per byte; read in either case.

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/error.h"

namespace quarn::core::crypto {

std::string hex_encode(ByteView data);
inline std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

// Fails on an odd length or a character outside 0-9, a-f, A-F.
Result<Bytes> hex_decode(std::string_view text);

}  // namespace quarn::core::crypto
