#pragma once

// The frames of the device channel a socket session writes itself, and the seam through which it
// hands on each frame it receives: the `MessageHandler`, what it is lent and what it answers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/websocket/connection.h"
#include "client/websocket/outgoing_queue.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "model/task_model.h"

namespace quarn::jobs {

using client::backend::DorvaleClient;

// ---- frames ----

// The ref of the join: the channel's reply to the join carries it back.
inline constexpr std::string_view kJoinRef = "device1";

// {"event":"phx_join","payload":"","ref":"device1","topic":"device:<id>"}
std::string join_frame(std::string_view device_id);
// {"event":"heartbeat","payload":{},"ref":null,"topic":"device:<id>"}
std::string heartbeat_frame(std::string_view device_id);

// ---- the message handler seam ----

// What the handling of one frame tells the session.
struct HandlerOutcome {
  enum class Kind { Continue, Renewal, Error };
  Kind kind = Kind::Continue;
  std::string error_text;  // Error only

  static HandlerOutcome go_on() { return {Kind::Continue, {}}; }
  // A settings change was stored and applied: end the session cleanly (after writing every frame
  // already queued) so that the websocket is opened anew with the new settings.
  static HandlerOutcome renewal() { return {Kind::Renewal, {}}; }
  // The backend reported an error on the channel: end the session as a failure.
  static HandlerOutcome error(std::string text) { return {Kind::Error, std::move(text)}; }
};

// What a handler gets with each frame, lent for the session.
struct MessageContext {
  std::shared_ptr<DorvaleClient> client;
  client::websocket::OutgoingSender
      sender;  // the receiver's sending end; clones may outlive the session
  core::BroadcastSender<std::string> cancel_tx;
  core::QueueSender<std::vector<quarn::model::Task>> downloads_tx;
  std::shared_ptr<core::Semaphore> scan_semaphore;
};

// Handles one received frame text. The session waits for it before it reads the next frame; it
// may be abandoned at any await when the session ends meanwhile.
using MessageHandler =
    std::function<core::Task<HandlerOutcome>(std::string text, MessageContext& ctx)>;

// The minimal handler: logs the frame at DEBUG (credentials masked) and goes on. The agent's
// handler is `handle_socket_message` (jobs/socket_handler.h).
core::Task<HandlerOutcome> log_socket_message(std::string text, MessageContext& ctx);

}  // namespace quarn::jobs
