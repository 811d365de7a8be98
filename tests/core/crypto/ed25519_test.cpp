#include "core/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/crypto/base64.h"
#include "core/crypto/hex.h"
#include "support/core/temp_dir.h"

namespace quarn::core::crypto {
namespace {

// Vectors made outside the project (python3-cryptography, cross-checked with openssl pkeyutl):
// see tests/net/fixtures/make_known_answers.py.
nlohmann::json known_answers() {
  return nlohmann::json::parse(
      testing::read_file(std::string(QUARN_TESTS_SOURCE_DIR) + "/net/fixtures/known_answers.json"));
}

Bytes unhex(const std::string& text) { return *hex_decode(text); }

Ed25519KeyPair device_key() {
  return *Ed25519KeyPair::from_seed(unhex(known_answers()["device_seed_hex"]));
}

TEST(Ed25519Test, MatchesAnIndependentImplementation) {
  const auto ka = known_answers();
  const auto pair = device_key();
  EXPECT_EQ(hex_encode(pair.public_key().bytes()), ka["device_public_hex"]);
  EXPECT_EQ(hex_encode(pair.sign(std::string_view("abc"))), ka["message_signature_hex"]);

  const std::string pem = ka["keypair_pem"];
  EXPECT_EQ(pair.private_key_pem() + pair.public_key_pem(), pem);
  EXPECT_EQ(pair.private_key_pem().size(), 119u);
  EXPECT_EQ(pair.public_key_pem().size(), 113u);
}

TEST(Ed25519Test, SignaturesAreDeterministicAndVerify) {
  const auto pair = device_key();
  const std::string message = "the same message";
  const auto sig = pair.sign(message);
  EXPECT_EQ(pair.sign(message), sig);
  EXPECT_TRUE(pair.public_key().verify(message, sig));

  auto other_message = message;
  other_message.back() ^= 1;
  EXPECT_FALSE(pair.public_key().verify(other_message, sig));

  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE(at);
    auto bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(pair.public_key().verify(message, bad));
  }
  const Bytes short_sig(sig.begin(), sig.end() - 1);
  EXPECT_FALSE(pair.public_key().verify(message, short_sig));

  const auto stranger = *Ed25519KeyPair::from_seed(Bytes(32, 0x42));
  EXPECT_FALSE(stranger.public_key().verify(message, sig));
}

TEST(Ed25519Test, PublicKeyFromBytesChecksLength) {
  const auto pair = device_key();
  auto same = Ed25519PublicKey::from_bytes(pair.public_key().bytes());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->verify(std::string_view("abc"), pair.sign(std::string_view("abc"))));
  EXPECT_FALSE(Ed25519PublicKey::from_bytes(Bytes(31, 1)));
  EXPECT_FALSE(Ed25519PublicKey::from_bytes(Bytes(33, 1)));
  EXPECT_FALSE(Ed25519KeyPair::from_seed(Bytes(31, 1)));
  EXPECT_FALSE(Ed25519KeyPair::from_seed(Bytes(33, 1)));
}

// With a public key of small order (here all zero bytes), the signature R = identity, S = 0
// passes OpenSSL's check for every message whose challenge is a multiple of the point's order:
// about one message in four. The wrapper must refuse them all.
TEST(Ed25519Test, SmallOrderKeyVerifiesNothing) {
  const Bytes zero_key(32, 0);
  Ed25519Signature forged{};
  forged[0] = 0x01;  // R = the identity point, S = 0

  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, zero_key.data(), 32);
  ASSERT_NE(raw, nullptr);
  int openssl_accepted = 0;
  int wrapper_accepted = 0;
  auto key = Ed25519PublicKey::from_bytes(zero_key);
  ASSERT_TRUE(key);
  for (int i = 0; i < 64; ++i) {
    const std::string message = "forged message " + std::to_string(i);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw);
    if (EVP_DigestVerify(ctx, forged.data(), forged.size(),
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1) {
      ++openssl_accepted;
    }
    EVP_MD_CTX_free(ctx);
    if (key->verify(message, forged)) ++wrapper_accepted;
  }
  EVP_PKEY_free(raw);
  EXPECT_GT(openssl_accepted, 0) << "the forgery this test guards against no longer works";
  EXPECT_EQ(wrapper_accepted, 0);

  // The other small-order encodings, sign bit set or not, are refused too.
  for (const char* b64 : {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                          "7P///////////////////////////////////////38=",
                          "7f///////////////////////////////////////38=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="}) {
    SCOPED_TRACE(b64);
    auto k = Ed25519PublicKey::from_bytes(*base64_decode(b64));
    ASSERT_TRUE(k);
    for (int i = 0; i < 16; ++i) {
      EXPECT_FALSE(k->verify("m" + std::to_string(i), forged));
    }
  }
}

TEST(Ed25519Test, GenerateUsesTheSecureSourceAndFailsWithIt) {
  auto a = Ed25519KeyPair::generate();
  auto b = Ed25519KeyPair::generate();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_TRUE(a->public_key().verify(std::string_view("x"), a->sign(std::string_view("x"))));

  auto fixed =
      Ed25519KeyPair::generate([](std::size_t n) -> Result<Bytes> { return Bytes(n, 0x07); });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->public_key().bytes(),
            Ed25519KeyPair::from_seed(Bytes(32, 0x07))->public_key().bytes());

  auto failing = Ed25519KeyPair::generate(
      [](std::size_t) -> Result<Bytes> { return fail("entropy source unavailable"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().display(),
            "Unable to generate an Ed25519 seed: entropy source unavailable");

  auto short_source =
      Ed25519KeyPair::generate([](std::size_t n) -> Result<Bytes> { return Bytes(n - 1, 0x07); });
  EXPECT_FALSE(short_source);
}

}  // namespace
}  // namespace quarn::core::crypto
