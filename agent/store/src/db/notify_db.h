#pragma once

// The notifications table: the outbox of task results. Every final result, progress event and
// give-up result is written here first; the delivery job reads the rows in batches, sends them
// and removes them. A task's final results and its new status are written in one transaction, and
// so are marking delivered tasks Notified and deleting their rows.
//
// Every operation is synchronous and borrows one pooled connection for one statement or one
// transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/shared_command_structs.h"
#include "core/error.h"
#include "db/tasks_db.h"

namespace quarn::db::notify_db {

inline constexpr std::string_view kTable = "notifications";

// One stored result as the delivery job sees it. `attempts` counts failed single-row deliveries;
// it stops at 255.
struct NotificationRow {
  std::uint64_t rowid = 0;
  command::TaskResult result;
  std::uint8_t attempts = 0;
};

// Up to `limit` rows in the order they were written. A row whose body is not a readable result
// is deleted (an ERROR record names its row id) and the next rows take its place, so a bad row can
// never hold up the ones behind it. Errors (checkout, query) are returned, not logged.
Result<std::vector<NotificationRow>> get_notifications(std::uint16_t limit);

// Stores every result of the list, or none of them (one transaction). A failure is logged at
// ERROR ("Unexpected error inserting task notifications. Error: ...") and returned.
Status insert(const std::vector<command::TaskResult>& results);

// Stores one progress event of a task (no status code) through insert().
Status insert_progress(std::string_view task_id, const std::optional<std::string>& package_step_id,
                       std::string_view body);

// Stores a task's final results and sets its task_track status, in one transaction; a task id
// without a row stores the results and changes no status. A failure rolls both back, is logged at
// ERROR ("Unexpected error in insert_finished task notifications. Error: ...") and returned, so
// the caller can retry instead of losing the result.
Status insert_finished(const std::vector<command::TaskResult>& results, std::string_view task_id,
                       tasks_db::TaskStatus status);

// After a delivery: sets the tasks of these rows that are Done or Failed to Notified, then deletes
// the rows, in one transaction. Row ids above the signed 64-bit range are refused before anything
// runs. A failure rolls back, is logged at ERROR ("Failed deleting tasks: ...") and returned.
Status mark_notified(const std::vector<std::uint64_t>& rowids);

// Deletes one row; a failure is logged at ERROR ("Failed deleting tasks: ...").
void delete_row(std::uint64_t rowid);

// Counts one failed delivery of the row (up to 255); a failure is logged at ERROR ("Unexpected
// error in update_attempts task notifications. Error: ...").
void update_attempts(std::uint64_t rowid);

// Deletes every row (device migration). Errors are returned, not logged.
Status purge();

}  // namespace quarn::db::notify_db
