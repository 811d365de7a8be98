#pragma once

// Base64 (RFC 4648) in the forms the agent stores and exchanges.
//
// Every decoder is strict: a character outside its alphabet, a length no encoder produces,
// non-zero spare bits in the last character or non-canonical padding is an error, so one byte
// string has exactly one accepted text. The only leniency is `base64_decode_skipping_whitespace`,
// which skips CR, LF, tab and space (PEM bodies), and is strict about everything else.

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/error.h"

namespace quarn::core::crypto {

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode_unpadded(ByteView data);
inline std::string base64url_encode_unpadded(std::string_view data) {
  return base64url_encode_unpadded(as_bytes(data));
}

// Standard alphabet; canonical "=" padding required (length a multiple of 4); no white space.
// Errors name the offending offset or the problem.
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet; "=" is refused (no padding), as are "+" and "/".
Result<Bytes> base64url_decode_unpadded(std::string_view text);

// Standard alphabet with canonical padding; CR, LF, tab and space anywhere are skipped first.
Result<Bytes> base64_decode_skipping_whitespace(std::string_view text);

}  // namespace quarn::core::crypto
