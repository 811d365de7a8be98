/*
 * Implements the notifications outbox on the pooled SQLite store. Writes take a write checkout;
 * `insert_all` and `mark` wrap their statements in one `begin()` transaction, so any early
 * `return` drops the `Transaction` and rolls back everything before `commit()`.
 * `get_notifications` scans rows on a read checkout, collects rows it cannot decode, and deletes
 * them only after that checkout is handed back. The public functions mostly wrap these helpers and
 * log failures at ERROR before returning them; `delete_row` and `update_attempts` only log.
 */
#include "db/notify_db.h"

#include <algorithm>

#include "db/db_pool.h"
#include "logger/logger.h"

namespace quarn::db::notify_db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::notify_db";

using command::TaskResult;
using db_pool::Connection;
using db_pool::DbError;
using db_pool::DbErrorKind;
using db_pool::DbStatus;

// Inserts the results on `conn`, which holds an open transaction.
DbStatus insert_on(Connection& conn, const std::vector<TaskResult>& results) {
  // Prepared once and reused for every result, so the SQL is compiled once per batch.
  auto stmt =
      conn.prepare(fmt::format("INSERT INTO {} (task_id, result_body) VALUES (?, ?)", kTable));
  if (!stmt) return fail(std::move(stmt).error());
  for (const TaskResult& result : results) {
    // A result that cannot be serialized fails the whole batch, and the rows already inserted roll
    // back with the transaction.
    auto body = result.to_json();
    if (!body) {
      return fail(DbError(DbErrorKind::Encode, "Unable to serialize task result", body.error()));
    }
    // `execute()` ran the previous row to its end, so the statement must be reset before its next
    // run; both parameters are rebound each time.
    if (auto st = stmt->reset(); !st) return st;
    if (auto st = stmt->bind(1, std::string_view(result.id())); !st) return st;
    if (auto st = stmt->bind(2, std::string_view(*body)); !st) return st;
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return {};
}

// With `status` empty only the results are stored; otherwise the task's status row is updated in
// the same transaction.
DbStatus insert_all(
    const std::vector<TaskResult>& results,
    const std::optional<std::pair<std::string_view, tasks_db::TaskStatus>>& status) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  // Returning here drops `tx`, which rolls back; `conn` is destroyed after `tx` because it was
  // declared first, as `Transaction` requires.
  if (auto st = insert_on(*conn, results); !st) return st;
  if (status) {
    auto stmt = conn->prepare(
        fmt::format("UPDATE {} SET status = (?), last_changed = CURRENT_TIMESTAMP WHERE id = (?)",
                    tasks_db::kTable));
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, tasks_db::status_name(status->second)); !st) return st;
    if (auto st = stmt->bind(2, status->first); !st) return st;
    // An id with no task row updates nothing, and `execute()` still succeeds because a count of 0
    // is not an error.
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return tx->commit();
}

DbStatus mark(const std::vector<std::uint64_t>& rowids) {
  // Checked before anything runs: one bad id refuses the whole batch.
  auto ids = db_pool::rowid_list(rowids);
  if (!ids) return fail(std::move(ids).error());
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  // The status change finds the tasks through the rows, so it must run before the delete.
  const std::string statements[] = {
      fmt::format("UPDATE {0} SET status = '{1}' WHERE id IN (SELECT task_id FROM {2} WHERE ROWID "
                  "IN (SELECT value FROM json_each(?))) and (status='{3}' OR status='{4}')",
                  tasks_db::kTable, tasks_db::status_name(tasks_db::TaskStatus::Notified), kTable,
                  tasks_db::status_name(tasks_db::TaskStatus::Done),
                  tasks_db::status_name(tasks_db::TaskStatus::Failed)),
      fmt::format("DELETE FROM {} WHERE ROWID IN (SELECT value FROM json_each(?))", kTable),
  };
  // Both statements take the same JSON id list as parameter 1; the UPDATE only touches tasks still
  // Done or Failed, so a task already Notified or in another state is left as it is.
  for (const std::string& sql : statements) {
    auto stmt = conn->prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, std::string_view(*ids)); !st) return st;
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return tx->commit();
}

// One statement on one row id.
DbStatus run_on_row(const std::string& sql, std::uint64_t rowid) {
  // A single statement with no explicit transaction, so SQLite commits it on its own.
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind_u64(1, rowid); !st) return st;
  if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  return {};
}

struct BadRow {
  std::uint64_t rowid;
  std::string reason;
};

// Removes rows whose body can never be read, so they stop taking the place of readable ones.
void delete_unreadable(const std::vector<BadRow>& bad) {
  // Nothing to delete, so no write checkout is taken.
  if (bad.empty()) return;
  std::vector<std::uint64_t> ids;
  for (const BadRow& b : bad) {
    QLOG_ERROR("Deleting unreadable task notification row {}: {}", b.rowid, b.reason);
    ids.push_back(b.rowid);
  }
  // A failed delete is only logged; the rows stay and are reported and retried on the next scan.
  if (auto n = db_pool::delete_rowids(kTable, ids); !n) {
    QLOG_ERROR("Unable to delete unreadable task notification rows: {}", n.error().display());
  }
}

}  // namespace

Result<std::vector<NotificationRow>> get_notifications(std::uint16_t limit) {
  std::vector<NotificationRow> rows;
  std::vector<BadRow> bad;
  // A limit of 0 returns at once without taking a connection.
  if (limit == 0) return rows;
  {
    auto conn = db_pool::read_connection();
    if (!conn) return fail(std::move(conn).error());
    // No LIMIT in the text: unreadable rows are passed over and the scan goes on until `limit`
    // readable ones are found (SQLite produces rows lazily, so this reads no further than that).
    auto stmt = conn->prepare(fmt::format(
        "SELECT n.ROWID, n.result_body, n.attempts FROM {} AS n ORDER BY n.ROWID", kTable));
    if (!stmt) return fail(std::move(stmt).error());
    auto read = stmt->for_each_row([&] {
      auto rowid = stmt->uint64(0);
      // A row whose id cannot be read is skipped rather than recorded as bad, since there would be
      // no id to delete it by.
      if (!rowid) return true;
      auto attempts = stmt->int64(2);
      if (!attempts) return true;  // not a number: skipped, as the schema makes it impossible
      auto body = stmt->text(1);
      if (!body) {
        bad.push_back({*rowid, body.error().display()});
        return true;
      }
      auto result = TaskResult::deserialize(*body);
      if (!result) {
        bad.push_back({*rowid, result.error().display()});
        return true;
      }
      rows.push_back(
          NotificationRow{*rowid, std::move(*result),
                          static_cast<std::uint8_t>(std::clamp<std::int64_t>(*attempts, 0, 255))});
      // Returning false stops the scan: with limit 3, it stops right after the third readable row,
      // however many bad rows came before it.
      return rows.size() < limit;
    });
    // Only a failure on the first step arrives here; a later step error ends the scan early with
    // the rows read so far.
    if (!read) return fail(std::move(read).error());
  }
  delete_unreadable(bad);
  return rows;
}

Status insert(const std::vector<TaskResult>& results) {
  auto st = insert_all(results, std::nullopt);
  if (!st) {
    QLOG_ERROR("Unexpected error inserting task notifications. Error: {}", st.error().display());
    return fail(std::move(st).error());
  }
  return {};
}

Status insert_progress(std::string_view task_id, const std::optional<std::string>& package_step_id,
                       std::string_view body) {
  // The event is wrapped in a `TaskResult` and stored through `insert`, which logs any failure.
  TaskResult progress(command::ProgressEvent::create(std::string(task_id), std::string(body),
                                                     package_step_id, std::nullopt));
  return insert(std::vector<TaskResult>{progress});
}

Status insert_finished(const std::vector<TaskResult>& results, std::string_view task_id,
                       tasks_db::TaskStatus status) {
  auto st = insert_all(results, std::make_pair(task_id, status));
  if (!st) {
    QLOG_ERROR("Unexpected error in insert_finished task notifications. Error: {}",
               st.error().display());
    return fail(std::move(st).error());
  }
  return {};
}

Status mark_notified(const std::vector<std::uint64_t>& rowids) {
  auto st = mark(rowids);
  if (!st) {
    QLOG_ERROR("Failed deleting tasks: {}", st.error().display());
    return fail(std::move(st).error());
  }
  return {};
}

void delete_row(std::uint64_t rowid) {
  auto st = run_on_row(fmt::format("DELETE FROM {} WHERE ROWID = (?)", kTable), rowid);
  if (!st) QLOG_ERROR("Failed deleting tasks: {}", st.error().display());
}

void update_attempts(std::uint64_t rowid) {
  // MIN(255, ...) keeps the stored count in the range `NotificationRow::attempts` holds.
  auto st = run_on_row(
      fmt::format("UPDATE {} SET attempts = MIN(255, attempts + 1) WHERE ROWID = (?)", kTable),
      rowid);
  if (!st) {
    QLOG_ERROR("Unexpected error in update_attempts task notifications. Error: {}",
               st.error().display());
  }
}

Status purge() {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  // Runs as one autocommitted statement; the number of deleted rows is not reported.
  auto st = conn->exec_batch(fmt::format("DELETE from {};", kTable));
  if (!st) return fail(std::move(st).error());
  return {};
}

}  // namespace quarn::db::notify_db
