#include "core/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include "core/crypto/base64.h"
#include "core/random.h"

namespace quarn::core::crypto {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Encodings of the eight points of small order (sign bit ignored, non-canonical forms included).
// Any signature with R chosen in this group verifies against such a key for about one message
// in eight, so a key like this must never be trusted (libsodium refuses them the same way).
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrderEncodings = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

bool has_small_order(const Ed25519PublicBytes& key) {
  for (const auto& bad : kSmallOrderEncodings) {
    bool same = (key[31] & 0x7f) == bad[31];
    for (std::size_t i = 0; i < 31 && same; ++i) same = key[i] == bad[i];
    if (same) return true;
  }
  return false;
}

std::string pem_block(std::string_view label, ByteView der) {
  std::string out;
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  out += base64_encode(der);
  out += "\n-----END ";
  out += label;
  out += "-----\n";
  return out;
}

}  // namespace

namespace detail {

struct PublicKeyState {
  Ed25519PublicBytes raw{};
  PkeyPtr pkey;
  bool small_order = false;
};

struct KeyPairState {
  Ed25519Seed seed{};
  PkeyPtr pkey;
  Ed25519PublicKey public_key;
  KeyPairState(const Ed25519Seed& s, PkeyPtr k, Ed25519PublicKey pub)
      : seed(s), pkey(std::move(k)), public_key(std::move(pub)) {}
  ~KeyPairState() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

}  // namespace detail

// ---- public key ----

Ed25519PublicKey::Ed25519PublicKey(std::shared_ptr<const detail::PublicKeyState> state)
    : state_(std::move(state)) {}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(ByteView raw) {
  if (raw.size() != kEd25519PublicKeySize) {
    return fail("invalid Ed25519 public key length " + std::to_string(raw.size()) +
                ", expected 32");
  }
  auto state = std::make_shared<detail::PublicKeyState>();
  std::copy(raw.begin(), raw.end(), state->raw.begin());
  state->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!state->pkey) return fail("OpenSSL refused the Ed25519 public key");
  state->small_order = has_small_order(state->raw);
  return Ed25519PublicKey(std::move(state));
}

const Ed25519PublicBytes& Ed25519PublicKey::bytes() const { return state_->raw; }

bool Ed25519PublicKey::verify(ByteView message, ByteView signature) const {
  if (state_->small_order || signature.size() != kEd25519SignatureSize) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::string Ed25519PublicKey::pem() const {
  std::array<std::uint8_t, 44> der{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der.begin());
  std::copy(state_->raw.begin(), state_->raw.end(), der.begin() + kEd25519SpkiPrefix.size());
  return pem_block("PUBLIC KEY", der);
}

// ---- key pair ----

Ed25519KeyPair::Ed25519KeyPair(std::shared_ptr<const detail::KeyPairState> state)
    : state_(std::move(state)) {}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() { return generate(&secure_random_bytes); }

Result<Ed25519KeyPair> Ed25519KeyPair::generate(const SecureRandomFn& random_bytes) {
  auto seed = random_bytes(kEd25519SeedSize);
  if (!seed) return fail(seed.error().context("Unable to generate an Ed25519 seed"));
  if (seed->size() != kEd25519SeedSize) {
    return fail("Unable to generate an Ed25519 seed: random source gave too few bytes");
  }
  auto pair = from_seed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) {
    return fail("invalid Ed25519 seed length " + std::to_string(seed.size()) + ", expected 32");
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return fail("OpenSSL refused the Ed25519 seed");
  Ed25519PublicBytes pub{};
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    return fail("OpenSSL could not derive the Ed25519 public key");
  }
  auto public_key = Ed25519PublicKey::from_bytes(pub);
  if (!public_key) return fail(public_key.error());
  Ed25519Seed s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  auto state =
      std::make_shared<const detail::KeyPairState>(s, std::move(pkey), std::move(*public_key));
  OPENSSL_cleanse(s.data(), s.size());
  return Ed25519KeyPair(std::move(state));
}

const Ed25519Seed& Ed25519KeyPair::seed() const { return state_->seed; }

const Ed25519PublicKey& Ed25519KeyPair::public_key() const { return state_->public_key; }

Ed25519Signature Ed25519KeyPair::sign(ByteView message) const {
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    throw std::bad_alloc();
  }
  return sig;
}

std::string Ed25519KeyPair::private_key_pem() const {
  std::array<std::uint8_t, 48> der{};
  std::copy(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), der.begin());
  std::copy(state_->seed.begin(), state_->seed.end(), der.begin() + kEd25519Pkcs8Prefix.size());
  std::string pem = pem_block("PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

std::string Ed25519KeyPair::public_key_pem() const { return state_->public_key.pem(); }

}  // namespace quarn::core::crypto
