#pragma once

// The task_track table: the durable queue of received tasks. A row is created when a task
// arrives (status Queued), picked by a runner loop in arrival order (ROWID), moved through its
// statuses while the task runs and after its results were delivered, and deleted by the periodic
// clean-up or a device migration.
//
// Every operation is synchronous (it blocks on SQLite), borrows one pooled connection for one
// statement and returns it. Rows are created and their statuses changed only by store/db/task_life.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::db::tasks_db {

// Status of a row, stored as its name.
enum class TaskStatus { Queued, InProgress, Done, Failed, SignatureIssue, Restarting, Notified };

// "Queued", "InProgress", "Done", "Failed", "SignatureIssue", "Restarting", "Notified".
std::string_view status_name(TaskStatus status);
// The status with exactly that name, if any.
std::optional<TaskStatus> parse_status(std::string_view name);

// A queued task as the runner loops see it. `attempts` counts the starts of the task; a stored
// value above 255 reads as 255 (and below 0 as 0), so such a row is still picked and given up by
// the runners instead of blocking the queue.
struct TaskTrackRow {
  std::string id;
  std::uint8_t attempts = 0;
  std::string type;  // the task kind's name: "Install", "Command", ...

  friend bool operator==(const TaskTrackRow&, const TaskTrackRow&) = default;
};

// Adds the index on (status, is_async) that keeps the runners' queue look-ups from scanning the
// finished rows (idempotent; the store's start-up calls it). A failure is logged and changes
// nothing else.
void ensure_queue_index();

// The oldest queued ordinary (is_async = 0) row. None when there is none or on a failure, which is
// logged ("Unexpected error in get_next_sync. Error: ...").
std::optional<TaskTrackRow> get_next_sync();

// Whether some ordinary row is queued; false (logged) on a failure.
bool get_pending_sync();

// The most asynchronous rows one look-up gives (a batch of the asynchronous runner).
inline constexpr std::size_t kAsyncBatch = 10;

// Up to the `most` (at most kAsyncBatch) oldest queued asynchronous rows in queue order, passing
// over the ids in `running` (runs whose start could not be stored still read Queued); none when
// there is none or `most` is 0. Rows that cannot be read are left out; a failure to run the query
// is logged and gives none.
std::optional<std::vector<TaskTrackRow>> get_next_async(
    std::size_t most = kAsyncBatch, const std::vector<std::string>& running = {});

// The ids of the tasks still to run or running: Queued, InProgress or Restarting. Their download
// folders are in use whatever their age.
Result<std::vector<std::string>> live_task_ids();

// The id of the last package step started before a reboot; none when unset, when the row does not
// exist, or on a (logged) failure.
std::optional<std::string> get_last_step(std::string_view task_id);

// Records the last package step started; a failure is logged ("Unable to update
// last_executed_step: ...").
void set_last_step(std::string_view task_id, std::string_view step_id);

// Keeps the newest 1000 Notified rows and deletes older Notified rows; other statuses are never
// touched. A failure is logged at WARN ("Unable to cleanup tasks: ...").
void cleanup();

// Deletes every row (device migration). Errors are returned, not logged.
Status purge();

}  // namespace quarn::db::tasks_db
