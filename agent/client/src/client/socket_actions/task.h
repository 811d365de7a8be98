#pragma once

// What the agent does with a task that arrived over the websocket: it is queued durably (a
// task_track row) with its body in the tasks cache, a new one is handed to the background
// downloader, and the backend gets a "task_ack". A cancellation is never queued: it is carried
// out at once, with a result for the cancelled task and one for itself.

#include <string>
#include <string_view>
#include <vector>

#include "client/websocket/outgoing_queue.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "model/task_model.h"

namespace quarn::client::socket_actions {

// {"event":"task_ack","payload":{"task_id":<id>},"ref":null,"topic":"device:<device id>"}:
// compact, keys in byte order.
std::string task_ack_frame(std::string_view task_id, std::string_view device_id);

// Accepts one verified task. A CancelTask runs `cancel_task`. Any other kind is stored with
// `tasks_cache::insert`; a store error is logged (ERROR "Unable to insert task track, id: ...,
// error: ...") and ends the step (no download, no acknowledgement). A newly inserted row puts a
// one-task list on `downloads` (a closed queue drops it silently); a known one queues nothing.
// Then the acknowledgement (with `device_id`) is put on `sender`, waiting for room; a closed
// queue logs ERROR "Failed to queue task ack". The store's part runs on the blocking pool.
core::Task<void> accept_task(model::Task task, std::string device_id,
                             const websocket::OutgoingSender& sender,
                             const core::BroadcastSender<std::string>& cancel_tx,
                             const core::QueueSender<std::vector<model::Task>>& downloads);

// Cancels `target_id` on behalf of the cancellation `cancel_task_id`: stores a Failed
// InstallResult "Operation was manually cancelled" for the target, drops the target from the
// tasks cache, stores a Done success InstallResult for the cancellation, then sends the target id
// on `cancel_tx` (ignored when nobody listens). Both results are stored whether or not the
// target exists or already ran. Blocks briefly on the store; safe on any thread.
void cancel_task(std::string_view cancel_task_id, std::string_view target_id,
                 const core::BroadcastSender<std::string>& cancel_tx);

}  // namespace quarn::client::socket_actions
