#pragma once

// The socket-message handler's world without a websocket: the session's records (a fresh agent
// database, the outgoing queue, the task-cancel broadcast, the background-download queue) with a
// device identity and a test-owned backend key, the backend client built from it and the scan
// semaphore, lent to the handler as a session lends them.

#include <memory>
#include <optional>
#include <string>

#include "client/backend/dorvale_client.h"
#include "core/crypto/ed25519.h"
#include "jobs/socket_session.h"
#include "support/client/session_records.h"
#include "support/store/signed_frames.h"

namespace quarn::testing {

class HandlerHarness : public SessionRecords {
 public:
  static constexpr const char* kDeviceId = "dvc_00112233445566778899aabbccddeeff";

  // `scan_permits`: the size of the scan semaphore.
  explicit HandlerHarness(std::size_t scan_permits = 20);

  // Runs the handler on one frame text and gives its outcome.
  jobs::HandlerOutcome handle(const std::string& text);
  // A frame of `event` whose body `data` is signed by the backend key.
  std::string frame(const std::string& event, const std::string& data) const {
    return backend.frame(event, data, std::string("device:") + kDeviceId);
  }

  const core::crypto::Ed25519PublicKey& device_public_key() const {
    return device_key_->public_key();
  }

  LocalBackendKey backend;
  std::shared_ptr<client::backend::DorvaleClient> client;
  jobs::MessageContext& context() { return *context_; }

 private:
  std::optional<jobs::MessageContext> context_;
  std::optional<core::crypto::Ed25519KeyPair> device_key_;
};

}  // namespace quarn::testing
