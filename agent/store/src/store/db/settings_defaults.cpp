/*
 * Makes the values settings take when nothing is stored: a fresh device id, a fresh Ed25519 key
 * pair in PEM form, the download folder and the two built-in backend addresses. The generators
 * take the random source as a parameter, so tests can pass their own. A failure to get randomness
 * ends the process instead of returning a weaker value.
 */
#include "store/db/settings_defaults.h"

#include "core/crypto/device_keypair.h"
#include "core/crypto/hex.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "core/random.h"
#include "logger/logger.h"

namespace quarn::store::db {

namespace {

constexpr std::string_view kLogTarget = "quarn::settings";

// Deployment values of the backend in use (CMake cache QUARN_BUILTIN_DORVALE_URL and
// QUARN_BUILTIN_SOCKETS_URL).
constexpr std::string_view kBuiltinDorvaleUrl = QUARN_BUILTIN_DORVALE_URL;
constexpr std::string_view kBuiltinSocketsUrl = QUARN_BUILTIN_SOCKETS_URL;

core::Url builtin_url(std::string_view text) {
  auto url = core::Url::parse(text);
  // The text is fixed at build time, so a parse failure cannot be recovered from at run time and
  // ends the process.
  if (!url) core::panic("Hardcoded url should not fail, expect is safe: " + url.error().display());
  return std::move(*url);
}

}  // namespace

// ---- identity ----

std::string generate_device_id() { return generate_device_id(&core::secure_random_bytes); }

std::string generate_device_id(const core::crypto::SecureRandomFn& random_bytes) {
  auto bytes = random_bytes(16);
  // An id needs exactly 16 random bytes; a short read is treated like a failed source.
  if (!bytes || bytes->size() != 16) {
    const std::string reason =
        bytes ? "the random source gave too few bytes" : bytes.error().display();
    QLOG_ERROR("Failed to generate device ID: {}", reason);
    core::panic("Failed to generate device ID: " + reason);
  }
  return "dvc_" + core::crypto::hex_encode(*bytes);
}

std::string generate_keypair_pem() { return generate_keypair_pem(&core::secure_random_bytes); }

std::string generate_keypair_pem(const core::crypto::SecureRandomFn& random_bytes) {
  auto pair = core::crypto::Ed25519KeyPair::generate(random_bytes);
  if (!pair) {
    QLOG_ERROR("Failed to generate device key pair: {}", pair.error().display());
    core::panic("Failed to generate device key pair: " + pair.error().display());
  }
  return core::crypto::write_device_keypair(*pair);
}

// ---- built-in defaults ----

std::filesystem::path default_download_location() { return core::data_dir::downloads_dir(); }

core::Url default_dorvale_url() {
  // The URL is parsed once, on the first call, and each call returns a copy.
  static const core::Url url = builtin_url(kBuiltinDorvaleUrl);
  return url;
}

core::Url default_sockets_url() {
  static const core::Url url = builtin_url(kBuiltinSocketsUrl);
  return url;
}

}  // namespace quarn::store::db
