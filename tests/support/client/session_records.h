#pragma once

// The records a websocket session lends whoever handles its frames, without a websocket: a fresh
// agent database, the outgoing queue, the task-cancel broadcast with one listener and the
// background-download queue, with ways to read what was put on them.

#include <optional>
#include <string>
#include <vector>

#include "client/websocket/outgoing_queue.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "model/task_model.h"
#include "support/store/temp_database.h"

namespace quarn::testing {

class SessionRecords {
 public:
  SessionRecords();
  ~SessionRecords();
  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;

  // Every frame put on the outgoing queue since the last call, in order.
  std::vector<std::string> sent();
  // Every task list put on the background-download queue since the last call.
  std::vector<std::vector<model::Task>> downloads();
  // Every task id sent on the task-cancel broadcast since the last call.
  std::vector<std::string> cancelled();
  // Closes the outgoing queue (as at the end of a session).
  void close_outgoing() { queue_->receiver.close(); }

  // The session's sending ends (scan jobs and replies use the first).
  const client::websocket::OutgoingSender& sender() const { return queue_->sender; }
  const core::BroadcastSender<std::string>& cancel_tx() const { return *cancel_tx_; }
  const core::QueueSender<std::vector<model::Task>>& downloads_tx() const { return *downloads_tx_; }

  TempDatabase db;
  core::Runtime runtime{2};

 private:
  std::optional<client::websocket::OutgoingQueue> queue_;
  std::optional<core::BroadcastSender<std::string>> cancel_tx_;
  std::optional<core::BroadcastReceiver<std::string>> cancel_rx_;
  std::optional<core::QueueSender<std::vector<model::Task>>> downloads_tx_;
  std::optional<core::QueueReceiver<std::vector<model::Task>>> downloads_rx_;
};

}  // namespace quarn::testing
