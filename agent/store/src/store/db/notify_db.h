#pragma once

// The notifications table: the outbox of task results. Every final result, progress event and
// give-up result is written here first (by store/db/task_life, which also removes delivered rows);
// the delivery job reads the rows in batches, sends them and has store/db/task_life remove them.
//
// Every operation is synchronous and borrows one pooled connection for one statement or one
// transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/results/shared_command_structs.h"
#include "store/db/tasks_db.h"

namespace quarn::store::db::notify_db {

inline constexpr std::string_view kTable = "notifications";

// One stored result as the delivery job sees it. `attempts` counts failed single-row deliveries;
// it stops at 255.
struct NotificationRow {
  std::uint64_t rowid = 0;
  model::results::TaskResult result;
  std::uint8_t attempts = 0;
};

// Up to `limit` rows in the order they were written. A row whose body is not a readable result
// is deleted (an ERROR record names its row id) and the next rows take its place, so a bad row can
// never hold up the ones behind it. Errors (checkout, query) are returned, not logged.
core::Result<std::vector<NotificationRow>> get_notifications(std::uint16_t limit);

// Deletes one row (a result replaced by its failure report); a failure is logged at ERROR
// ("Failed deleting tasks: ...").
void delete_row(std::uint64_t rowid);

// Counts one failed delivery of the row (up to 255); a failure is logged at ERROR ("Unexpected
// error in update_attempts task notifications. Error: ...").
void update_attempts(std::uint64_t rowid);

// Deletes every row (device migration). Errors are returned, not logged.
core::Status purge();

}  // namespace quarn::store::db::notify_db
