#pragma once

// Signed websocket traffic without the Python backend, for unit tests of the socket-message
// handling: a backend key pair of the test's own, installed as the trusted backend key in the
// current test database, that signs frames the way the backend does; and the check of a signed
// reply the agent queued (the backend's side of the exchange).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"

namespace quarn::testing {

class LocalBackendKey {
 public:
  // Generates the key, stores it as "dorvale_public_key" (and a key id) in the current database
  // and makes the process read it again on next use.
  LocalBackendKey();
  // Forgets the process's backend key again.
  ~LocalBackendKey();
  LocalBackendKey(const LocalBackendKey&) = delete;
  LocalBackendKey& operator=(const LocalBackendKey&) = delete;

  // The Ed25519 signature of `data` as 128 lower-case hexadecimal digits.
  std::string sign(std::string_view data) const;
  // {"topic","event","payload":{"data","signature"},"ref":null} with `data` signed (or with the
  // given signature text).
  std::string frame(std::string_view event, std::string_view data,
                    std::string_view topic = "device:test") const;
  std::string frame_with_signature(std::string_view event, std::string_view data,
                                   std::string_view signature,
                                   std::string_view topic = "device:test") const;

 private:
  core::crypto::Ed25519KeyPair key_;
};

// Checks a signed reply frame as the backend does: "hash" is the hex SHA-512 of "data", "prefix"
// names the algorithm and `device_id` as credential, and "signature" is the device key's Ed25519
// signature of the hex SHA-512 of prefix + data. Gives "" when valid, else what is wrong.
std::string check_signed_reply(const nlohmann::json& frame,
                               const core::crypto::Ed25519PublicKey& key,
                               std::string_view device_id);

}  // namespace quarn::testing
