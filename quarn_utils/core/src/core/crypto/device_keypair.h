#pragma once

// The device key pair text stored in the setting "device_keypair_pem": the URL-safe base64,
// without padding, of a PEM text that holds the PKCS#8 private-key block and then the public-key
// block of the device's Ed25519 key pair (each block with a single 64- or 60-character body line).

#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/error.h"

namespace quarn::core::crypto {

// The stored text of `pair` (310 characters: 232 bytes of PEM).
std::string write_device_keypair(const Ed25519KeyPair& pair);

// Reads a stored key pair text: URL-safe base64 without "=" padding of UTF-8 PEM text; the
// "PRIVATE KEY" block is found by its begin and end lines and its body (standard base64; CR, LF,
// tab and space skipped) must be exactly the 48-byte RFC 8410 PKCS#8 form; the pair is rebuilt
// from the seed in it. The public-key block is not read. The error says what was wrong, never
// the key material.
Result<Ed25519KeyPair> read_device_keypair(std::string_view text);

}  // namespace quarn::core::crypto
