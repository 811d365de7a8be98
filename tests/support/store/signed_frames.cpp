/*
 * Signs websocket frames with an Ed25519 pair generated per test and checks the agent's signed
 * replies from the backend's side. The constructor writes the public half, base64-encoded, into
 * the settings store and then resets the process's backend key, so a test database must already be
 * current when a LocalBackendKey is made. frame and frame_with_signature produce the JSON text a
 * test feeds to the socket handling. check_signed_reply works through a reply's payload one check
 * at a time and returns the text of the first failure, or an empty string when every check passes.
 */
#include "support/store/signed_frames.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/crypto/base64.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "net/dorvale_public_key.h"
#include "store/db/settings_db.h"

namespace quarn::testing {

namespace {
// Throws rather than returning an error because it runs inside the constructor's member
// initializer, which has no other way to fail.
core::crypto::Ed25519KeyPair generated() {
  auto key = core::crypto::Ed25519KeyPair::generate();
  if (!key) throw std::runtime_error("cannot generate a key: " + key.error().display());
  return *key;
}
}  // namespace

// key_ is initialized before the body runs, so its public half is ready to be stored.
LocalBackendKey::LocalBackendKey() : key_(generated()) {
  const auto& raw = key_.public_key().bytes();
  const std::string encoded =
      core::crypto::base64_encode(core::crypto::ByteView(raw.data(), raw.size()));
  // A failed write records a test failure but construction carries on, so a later signature check
  // fails visibly.
  EXPECT_TRUE(store::db::settings_db::set("dorvale_public_key", encoded).ok());
  EXPECT_TRUE(store::db::settings_db::set("dorvale_public_key_id", "test-backend-key-01").ok());
  // Comes after both writes, so the reset sees the key and key id just stored.
  net::sigv4::testing::reset_dorvale_public_key();
}

// Without this reset, a later test in the same process could still hold this test's key.
LocalBackendKey::~LocalBackendKey() { net::sigv4::testing::reset_dorvale_public_key(); }

// Signs `data` itself; the agent's replies are checked differently, against a signature over a hex
// digest of prefix + data.
std::string LocalBackendKey::sign(std::string_view data) const {
  const auto signature = key_.sign(data);
  return core::crypto::hex_encode(core::crypto::ByteView(signature.data(), signature.size()));
}

std::string LocalBackendKey::frame(std::string_view event, std::string_view data,
                                   std::string_view topic) const {
  return frame_with_signature(event, data, sign(data), topic);
}

// A caller can pass any signature text here, such as one that is wrong or not hexadecimal, to
// exercise the agent's rejections.
std::string LocalBackendKey::frame_with_signature(std::string_view event, std::string_view data,
                                                  std::string_view signature,
                                                  std::string_view topic) const {
  nlohmann::json frame = {
      {"topic", std::string(topic)},
      {"event", std::string(event)},
      {"payload", {{"data", std::string(data)}, {"signature", std::string(signature)}}},
      {"ref", nullptr}};
  return frame.dump();
}

std::string check_signed_reply(const nlohmann::json& frame,
                               const core::crypto::Ed25519PublicKey& key,
                               std::string_view device_id) {
  if (!frame.contains("payload") || !frame["payload"].is_object()) return "no payload object";
  const auto& payload = frame["payload"];
  // Every field is checked to be a string before any is read, because converting a non-string JSON
  // value to std::string would throw instead of returning a reason.
  for (const char* k : {"data", "hash", "prefix", "signature"}) {
    if (!payload.contains(k) || !payload[k].is_string()) return std::string("no ") + k;
  }
  const std::string data = payload["data"];
  const std::string prefix = payload["prefix"];
  const auto digest = core::crypto::sha512(data);
  // This compares exact JSON strings, so a hash in upper case counts as a mismatch even when its
  // digits are right.
  if (payload["hash"] !=
      core::crypto::hex_encode(core::crypto::ByteView(digest.data(), digest.size()))) {
    return "hash is not the SHA-512 of data";
  }
  // rfind with position 0 is a starts-with test.
  if (prefix.rfind("KIV-ED25519-SHA512\n", 0) != 0) return "prefix names another algorithm";
  // The credential must be a whole line, e.g. device "d1" requires "\nd1/dorvale/v1\n" somewhere
  // in the prefix.
  if (prefix.find("\n" + std::string(device_id) + "/dorvale/v1\n") == std::string::npos) {
    return "prefix names another credential";
  }
  // The message that was signed is the hex text of SHA-512(prefix + data), not the raw digest
  // bytes.
  const auto signed_digest = core::crypto::sha512(prefix + data);
  const std::string message =
      core::crypto::hex_encode(core::crypto::ByteView(signed_digest.data(), signed_digest.size()));
  auto signature = core::crypto::hex_decode(payload["signature"].get<std::string>());
  // Text that is not hexadecimal gets its own reason, separate from a signature that fails to
  // verify.
  if (!signature) return "signature is not hexadecimal";
  if (!key.verify(message, core::crypto::ByteView(signature->data(), signature->size()))) {
    return "signature does not verify";
  }
  return "";
}

}  // namespace quarn::testing
