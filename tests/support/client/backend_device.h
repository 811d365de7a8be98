#pragma once

// A device of the agent set up against the local test backend: a fresh temporary database (the
// agent's data folder) holding the device id, its key pair, the backend's addresses and the
// backend's key, the backend told the device's public key, and SSL_CERT_FILE set to the
// backend's CA. For the tests of the websocket connection, session and keep-alive loop. Or set
// up for an in-memory backend (support/net/fake_http_transport.h): no server, no CA, no backend
// key.

#include <memory>
#include <optional>
#include <string>

#include "client/backend/dorvale_client.h"
#include "core/crypto/ed25519.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/temp_database.h"

namespace quarn::testing {

class BackendDevice {
 public:
  // `tls`: the backend over https/wss (else http/ws). Resets the once-per-process backend key
  // lookup so this device's settings are read.
  BackendDevice(TestBackend& backend, std::string device_id, bool tls = true);
  // Addresses `kFakeBackendUrl` and "wss://backend.invalid/v2/device", which only a
  // FakeHttpTransport answers.
  explicit BackendDevice(std::string device_id);
  static constexpr const char* kFakeBackendUrl = "https://backend.invalid/";
  ~BackendDevice();
  BackendDevice(const BackendDevice&) = delete;
  BackendDevice& operator=(const BackendDevice&) = delete;

  const std::string& id() const { return id_; }
  const core::crypto::Ed25519KeyPair& key() const { return key_; }
  const TempDatabase& db() const { return db_; }

  // Stores a setting (a failure fails the test).
  void set(const std::string& key, const std::string& value);
  // The backend client, built from the settings on first use (later settings changes need
  // `rebuild_client`).
  std::shared_ptr<client::backend::DorvaleClient> client();
  std::shared_ptr<client::backend::DorvaleClient> rebuild_client();

 private:
  std::optional<ScopedEnv> ca_;
  TempDatabase db_;
  std::string id_;
  std::string keypair_text_;
  core::crypto::Ed25519KeyPair key_;
  std::shared_ptr<client::backend::DorvaleClient> client_;
};

}  // namespace quarn::testing
