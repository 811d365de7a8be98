#include "core/crypto/device_keypair.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/crypto/base64.h"
#include "core/crypto/utf8.h"

namespace quarn::core::crypto {

namespace {
constexpr std::string_view kBeginPrivate = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEndPrivate = "-----END PRIVATE KEY-----";

// Wipes a decoded buffer that held key material when it goes out of scope.
struct Wipe {
  std::string* text = nullptr;
  Bytes* bytes = nullptr;
  ~Wipe() {
    if (text != nullptr && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
    if (bytes != nullptr && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  }
};
}  // namespace

std::string write_device_keypair(const Ed25519KeyPair& pair) {
  std::string pem = pair.private_key_pem() + pair.public_key_pem();
  std::string text = base64url_encode_unpadded(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  return text;
}

Result<Ed25519KeyPair> read_device_keypair(std::string_view text) {
  auto decoded = base64url_decode_unpadded(text);
  if (!decoded) return fail(decoded.error().context("key pair text is not URL-safe base64"));
  std::string pem(as_text(*decoded));
  Wipe wipe_decoded{nullptr, &*decoded};
  Wipe wipe_pem{&pem, nullptr};
  if (!is_valid_utf8(pem)) return fail("key pair text is not UTF-8");

  const std::size_t begin = pem.find(kBeginPrivate);
  if (begin == std::string::npos) return fail("key pair text has no private key block");
  const std::size_t body_start = begin + kBeginPrivate.size();
  const std::size_t end = pem.find(kEndPrivate, body_start);
  if (end == std::string::npos) return fail("private key block has no end line");

  auto der =
      base64_decode_skipping_whitespace(std::string_view(pem).substr(body_start, end - body_start));
  if (!der) return fail(der.error().context("private key block is not base64"));
  Wipe wipe_der{nullptr, &*der};
  if (der->size() != 48 ||
      !std::equal(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), der->begin())) {
    return fail("private key block is not an Ed25519 PKCS#8 key of 48 bytes");
  }
  return Ed25519KeyPair::from_seed(ByteView(*der).subspan(kEd25519Pkcs8Prefix.size()));
}

}  // namespace quarn::core::crypto
