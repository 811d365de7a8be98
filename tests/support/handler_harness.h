#pragma once

// The socket-message handler's world without a websocket: a fresh agent database with a device
// identity and a test-owned backend key, the backend client built from it, and the records a
// session lends the handler (an outgoing queue, the task-cancel broadcast with one listener, the
// background-download queue, the scan semaphore), with ways to read what the handler put on them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/sync.h"
#include "crypto/ed25519.h"
#include "dorvale_client/dorvale_client.h"
#include "support/signed_frames.h"
#include "support/temp_database.h"
#include "task_model.h"
#include "threads/sockets.h"
#include "websockets/outgoing_queue.h"

namespace quarn::testing {

class HandlerHarness {
 public:
  static constexpr const char* kDeviceId = "dvc_00112233445566778899aabbccddeeff";

  // `scan_permits`: the size of the scan semaphore.
  explicit HandlerHarness(std::size_t scan_permits = 20);
  ~HandlerHarness();

  // Runs the handler on one frame text and gives its outcome.
  threads::sockets::HandlerOutcome handle(const std::string& text);
  // A frame of `event` whose body `data` is signed by the backend key.
  std::string frame(const std::string& event, const std::string& data) const {
    return backend.frame(event, data, std::string("device:") + kDeviceId);
  }

  // Every frame put on the outgoing queue since the last call, in order.
  std::vector<std::string> sent();
  // Every task list put on the background-download queue since the last call.
  std::vector<std::vector<task_model::Task>> downloads();
  // Every task id sent on the task-cancel broadcast since the last call.
  std::vector<std::string> cancelled();
  // Closes the outgoing queue (as at the end of a session).
  void close_outgoing() { queue_->receiver.close(); }
  // The session's sending end (scan jobs and replies use it).
  const websockets::OutgoingSender& sender() const { return queue_->sender; }

  const crypto::Ed25519PublicKey& device_public_key() const { return device_key_->public_key(); }

  TempDatabase db;
  LocalBackendKey backend;
  rt::Runtime runtime{2};
  std::shared_ptr<dorvale_client::DorvaleClient> client;
  threads::sockets::MessageContext& context() { return *context_; }

 private:
  std::optional<threads::sockets::MessageContext> context_;
  std::optional<crypto::Ed25519KeyPair> device_key_;
  std::optional<websockets::OutgoingQueue> queue_;
  std::optional<rt::QueueReceiver<std::vector<task_model::Task>>> downloads_rx_;
  std::optional<rt::BroadcastReceiver<std::string>> cancel_rx_;
};

}  // namespace quarn::testing
