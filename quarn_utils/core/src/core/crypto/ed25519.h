#pragma once

// Ed25519 (RFC 8032) over OpenSSL 3: deterministic signatures, raw and PEM key forms.
//
// Keys are immutable and cheap to copy (copies share one OpenSSL key); all operations may run
// on many threads at once. Signing and verifying fail only when memory runs out, which surfaces
// as std::bad_alloc.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/crypto/bytes.h"
#include "core/error.h"

namespace quarn::core::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedSize>;
using Ed25519PublicBytes = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

namespace detail {
struct PublicKeyState;
struct KeyPairState;
}  // namespace detail

class Ed25519PublicKey {
 public:
  // Takes exactly 32 bytes as the key's encoded point. The bytes are not checked further here;
  // a key that is not a valid point simply verifies nothing.
  static Result<Ed25519PublicKey> from_bytes(ByteView raw);

  const Ed25519PublicBytes& bytes() const;

  // True only when `signature` is a valid signature of `message` by this key. A signature of
  // the wrong length, a malformed one, and any signature checked against a key of small order
  // (for which signatures can be forged without a secret) give false.
  bool verify(ByteView message, ByteView signature) const;
  bool verify(std::string_view message, ByteView signature) const {
    return verify(as_bytes(message), signature);
  }

  // The SubjectPublicKeyInfo of RFC 8410 as one PEM block ("PUBLIC KEY", one 60-character body
  // line, every line ending with a line feed).
  std::string pem() const;

 private:
  explicit Ed25519PublicKey(std::shared_ptr<const detail::PublicKeyState> state);
  std::shared_ptr<const detail::PublicKeyState> state_;
};

// A source of secure random bytes: n bytes, or an error. Never predictable bytes.
using SecureRandomFn = std::function<Result<Bytes>(std::size_t)>;

class Ed25519KeyPair {
 public:
  // A new key pair from a fresh 32-byte seed of the system's secure random source (or of
  // `random_bytes`). Fails when the source fails; never falls back to a weaker seed.
  static Result<Ed25519KeyPair> generate();
  static Result<Ed25519KeyPair> generate(const SecureRandomFn& random_bytes);

  // The key pair derived from a 32-byte seed (the RFC 8032 private key). Fails on another length.
  static Result<Ed25519KeyPair> from_seed(ByteView seed);

  const Ed25519Seed& seed() const;
  const Ed25519PublicKey& public_key() const;

  // The deterministic signature of `message`: the same key and message give the same bytes.
  Ed25519Signature sign(ByteView message) const;
  Ed25519Signature sign(std::string_view message) const { return sign(as_bytes(message)); }

  // The PKCS#8 (version 1) private key of RFC 8410 as one PEM block ("PRIVATE KEY", one
  // 64-character body line, every line ending with a line feed).
  std::string private_key_pem() const;
  // Same as public_key().pem().
  std::string public_key_pem() const;

 private:
  explicit Ed25519KeyPair(std::shared_ptr<const detail::KeyPairState> state);
  std::shared_ptr<const detail::KeyPairState> state_;
};

// DER prefixes of the RFC 8410 forms: the 48-byte PKCS#8 private key is the first prefix
// followed by the seed; the 44-byte SubjectPublicKeyInfo is the second followed by the key.
inline constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace quarn::core::crypto
