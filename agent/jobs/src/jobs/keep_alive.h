#pragma once

// The keep-alive loop of the websocket job: opens the websocket (client/websocket/connection.h),
// writes the join frame and runs one session at a time (jobs/socket_session.h); after each ending
// it waits the delay the reconnect policy chose (jobs/reconnect_policy.h) and starts again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/websocket/connection.h"
#include "core/error.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "jobs/self_restart.h"
#include "jobs/socket_session.h"
#include "model/task_model.h"

namespace quarn::jobs {

// Seams of the loop; the defaults are the agent's.
struct KeepAliveOptions {
  client::websocket::ConnectOptions connect;
  SessionTiming session;
  MessageHandler handler = handle_socket_message;
  core::RandomSource* rng = nullptr;                                // null: the thread's generator
  std::function<std::chrono::steady_clock::time_point()> now;       // null: the steady clock
  std::function<core::Task<void>(std::chrono::nanoseconds)> sleep;  // null: a timer
  // The self-restart after repeated failures. Null: `restart_agent_service`.
  std::function<core::Task<core::Status>()> restart;
  // Ends the loop after this many attempts (tests); none: never ends.
  std::optional<std::uint64_t> max_attempts;
};

// Keeps the websocket to the backend connected. Sends the id of every task to cancel on
// `cancel_tx`, pushes a one-task list for every newly stored task on `downloads_tx` (its only
// sender) and lends one permit of `scan_semaphore` to every one-shot scan (through the handler).
// Never ends on its own.
core::Task<void> keep_socket_alive(std::shared_ptr<DorvaleClient> client,
                                   core::BroadcastSender<std::string> cancel_tx,
                                   core::QueueSender<std::vector<quarn::model::Task>> downloads_tx,
                                   std::shared_ptr<core::Semaphore> scan_semaphore);

// The same with its seams given.
core::Task<void> keep_socket_alive_with(
    std::shared_ptr<DorvaleClient> client, core::BroadcastSender<std::string> cancel_tx,
    core::QueueSender<std::vector<quarn::model::Task>> downloads_tx,
    std::shared_ptr<core::Semaphore> scan_semaphore, KeepAliveOptions options);

// A stored connection configuration as its two log records show it (URLs without credentials).
std::string describe_connection_config(const model::settings::ConnectionConfig& config);

}  // namespace quarn::jobs
