#pragma once

// The activities of a socket session and what they share (jobs/socket_session.h runs them):
// the heartbeat task, the sender task and the max open duration timer here, the message receiver
// task in jobs/socket_receiver.h. Each ends the session with its own ending when it ends.

#include <chrono>
#include <optional>
#include <string>

#include "client/websocket/connection.h"
#include "client/websocket/outgoing_queue.h"
#include "core/runtime.h"
#include "jobs/session_state.h"
#include "jobs/socket_messages.h"

namespace quarn::jobs {

// Puts a heartbeat frame on the outgoing queue at once and again `interval` after the queue took
// the previous one; ends when the queue refuses one (ERROR unless the session has ended).
core::Task<void> heartbeat_task(SessionState& st, client::websocket::OutgoingSender sender,
                                std::string device_id, std::chrono::nanoseconds interval);

// The only writer of the connection: writes the queued frames in order (each logged at DEBUG,
// credentials masked) and marks the flush markers it reaches; ends when the queue closes or a
// write fails.
core::Task<void> sender_task(SessionState& st);

// Waits until the sender has written every frame queued before this call.
core::Task<void> flush_outgoing(SessionState& st, const client::websocket::OutgoingSender& sender);

// Ends the session when `max_open` has passed.
core::Task<void> life_line_task(SessionState& st, std::chrono::nanoseconds max_open);

}  // namespace quarn::jobs
