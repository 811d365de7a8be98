/*
 * Prepares a device's settings in its own temporary database. The delegating constructor runs
 * first: it stores the id, a freshly generated key pair and fake backend addresses. The
 * TestBackend constructor then replaces the addresses and backend key with the live backend's,
 * registers the device's public key there, and sets SSL_CERT_FILE to the backend's CA for the
 * device's lifetime. client() builds the client once and caches it; rebuild_client replaces it.
 */
#include "support/client/backend_device.h"

#include <gtest/gtest.h>

#include "core/crypto/device_keypair.h"
#include "net/dorvale_public_key.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"

namespace quarn::testing {

namespace {
core::crypto::Ed25519KeyPair read_pair(const std::string& text) {
  auto pair = core::crypto::read_device_keypair(text);
  // Throws instead of asserting, because this runs in a constructor's initializer list.
  if (!pair)
    throw std::runtime_error("cannot read a generated key pair: " + pair.error().display());
  return *pair;
}
}  // namespace

BackendDevice::BackendDevice(TestBackend& backend, std::string device_id, bool tls)
    : BackendDevice(std::move(device_id)) {
  ca_.emplace("SSL_CERT_FILE", backend.ca_file().string());
  set("dorvale_url", tls ? backend.https_url() : backend.http_url());
  set("sockets_url", tls ? backend.wss_url() : backend.ws_url());
  set("dorvale_public_key", backend.public_key());
  set("dorvale_public_key_id", backend.key_id());
  backend.add_device(id_, key_.public_key().pem());
}

BackendDevice::BackendDevice(std::string device_id)
    : id_(std::move(device_id)),
      keypair_text_(store::db::generate_keypair_pem()),
      key_(read_pair(keypair_text_)) {
  // Clears the cached backend key so the next lookup reads this device's settings.
  net::sigv4::testing::reset_dorvale_public_key();
  set("device_id", id_);
  set("device_keypair_pem", keypair_text_);
  set("dorvale_url", kFakeBackendUrl);
  set("sockets_url", "wss://backend.invalid/v2/device");
}

BackendDevice::~BackendDevice() {
  client_.reset();
  net::sigv4::testing::reset_dorvale_public_key();
}

void BackendDevice::set(const std::string& key, const std::string& value) {
  // ASSERT in a void helper returns only from set; the test is marked failed, but the caller
  // carries on.
  ASSERT_TRUE(store::db::settings_db::set(key, value).ok()) << key;
}

std::shared_ptr<client::backend::DorvaleClient> BackendDevice::client() {
  if (!client_) client_ = client::backend::DorvaleClient::create();
  return client_;
}

std::shared_ptr<client::backend::DorvaleClient> BackendDevice::rebuild_client() {
  client_ = client::backend::DorvaleClient::create();
  return client_;
}

}  // namespace quarn::testing
