/*
 * Runs the task_track queries: each function borrows one pooled read or write connection, prepares
 * a single statement, binds its parameters, steps through the rows and maps each one through
 * read_row into a TaskTrackRow. The helpers in the anonymous namespace return their errors as
 * Result. Most public wrappers log an error at ERROR (WARN for the clean-up) and give none, false
 * or nothing; live_task_ids and purge hand the error back instead. A status is stored as its name
 * from kStatusNames, and both conversions index that array by the enum's value.
 */
#include "store/db/tasks_db.h"

#include <algorithm>
#include <array>

#include "logger/logger.h"
#include "store/db/db_pool.h"
#include "store/db/queries.h"

namespace quarn::db::tasks_db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::tasks_db";

using db_pool::Statement;

// Entry i is the name of the TaskStatus whose underlying value is i, so this array and the enum
// must keep the same order and length, or status_name and parse_status would map the wrong names.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "Queued", "InProgress", "Done", "Failed", "SignatureIssue", "Restarting", "Notified"};

// Rows kept by the clean-up.
constexpr std::int64_t kNotifiedKept = 1000;

// Maps a row of "SELECT id, attempts, type ...".
Result<TaskTrackRow> read_row(const Statement& stmt) {
  // Columns are read by position, so every SELECT passed here must list id, attempts and type in
  // that order; the first column that cannot be read ends the mapping with its error.
  auto id = stmt.text(0);
  if (!id) return fail(std::move(id).error());
  auto attempts = stmt.int64(1);
  if (!attempts) return fail(std::move(attempts).error());
  auto type = stmt.text(2);
  if (!type) return fail(std::move(type).error());
  // Saturate instead of refusing the row: a row that can never be read would stay at the head of
  // the queue forever, while 255 lets the runners give the task up.
  const auto clamped = std::clamp<std::int64_t>(*attempts, 0, 255);
  // For example, a stored 300 becomes 255 and -2 becomes 0, so the narrowing cast to uint8_t can
  // never wrap around.
  return TaskTrackRow{std::move(*id), static_cast<std::uint8_t>(clamped), std::move(*type)};
}

// ORDER BY ROWID gives arrival order. No matching row gives an empty optional rather than an
// error, so the caller can tell an empty queue from a failure.
Result<std::optional<TaskTrackRow>> next_sync() {
  auto conn = db_pool::read_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare(
      "SELECT id, attempts, type FROM task_track WHERE status = 'Queued' AND is_async = 0 ORDER "
      "BY ROWID LIMIT 1");
  if (!stmt) return fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  // step() gives false when no row matched.
  if (!*row) return std::optional<TaskTrackRow>();
  auto mapped = read_row(*stmt);
  if (!mapped) return fail(std::move(mapped).error());
  return std::optional<TaskTrackRow>(std::move(*mapped));
}

// A missing row and a NULL last_executed_step both give an empty optional; only a failure to get a
// connection, prepare, bind or read is an error.
Result<std::optional<std::string>> last_step(std::string_view task_id) {
  auto conn = db_pool::read_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare("SELECT last_executed_step FROM task_track WHERE id = ?;");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, task_id); !st) return fail(std::move(st).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto step = stmt->optional_text(0);
  if (!step) return fail(std::move(step).error());
  return std::move(*step);
}

}  // namespace

std::string_view status_name(TaskStatus status) {
  // There is no bounds check: the enum's value indexes the seven names directly.
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::optional<TaskStatus> parse_status(std::string_view name) {
  // An exact, case-sensitive comparison against each name in turn; the index that matches is cast
  // back to the enum.
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<TaskStatus>(i);
  }
  return std::nullopt;
}

void ensure_queue_index() {
  // Not one of the schema's migrations: an index changes no table, and any version of the agent
  // reading this file ignores it. Without it every runner pass scans all finished rows kept
  // until the clean-up for the next Queued one.
  auto made = queries::write(
      "CREATE INDEX IF NOT EXISTS task_track_queue ON task_track (status, is_async)", {});
  // The queue queries still work without the index, only by scanning, so a failure here is just
  // logged.
  if (!made) QLOG_ERROR("Unable to index the task queue: {}", made.error().display());
}

std::optional<TaskTrackRow> get_next_sync() {
  auto row = next_sync();
  if (!row) {
    QLOG_ERROR("Unexpected error in get_next_sync. Error: {}", row.error().display());
    return std::nullopt;
  }
  return std::move(*row);
}

bool get_pending_sync() {
  auto count = queries::count(
      "SELECT count(id) as count FROM task_track WHERE status = 'Queued' AND is_async = 0", {});
  if (!count) {
    QLOG_ERROR("Unexpected error in get_pending_sync. Error: {}", count.error().display());
    return false;
  }
  // Any non-zero count means an ordinary task is waiting; a failure is reported as nothing
  // pending.
  return *count != 0;
}

std::optional<std::vector<TaskTrackRow>> get_next_async(std::size_t most,
                                                        const std::vector<std::string>& running) {
  // The request is capped at one batch, so for example 25 becomes 10; zero gives none without
  // opening a connection.
  most = std::min(most, kAsyncBatch);
  if (most == 0) return std::nullopt;
  auto conn = db_pool::read_connection();
  if (!conn) {
    QLOG_ERROR("Unexpected error in get_next_async. Error: {}", conn.error().display());
    return std::nullopt;
  }
  auto stmt = conn->prepare(
      "SELECT id, attempts, type FROM task_track WHERE status = 'Queued' AND is_async = 1 ORDER "
      "BY ROWID LIMIT ?1");
  if (!stmt) {
    QLOG_ERROR("Unexpected error in get_next_async. Error: {}", stmt.error().display());
    return std::nullopt;
  }
  // The limit is raised by the size of `running` because up to that many fetched rows may be
  // skipped; for example, most 10 with 3 running asks for 13 rows, so ten can still be returned.
  if (auto bound = stmt->bind(1, static_cast<std::int64_t>(most + running.size())); !bound) {
    QLOG_ERROR("Unexpected error in get_next_async. Error: {}", bound.error().display());
    return std::nullopt;
  }
  std::vector<TaskTrackRow> rows;
  auto read = stmt->for_each_row([&] {
    auto row = read_row(*stmt);
    // A row that read_row cannot map is dropped silently rather than failing the whole batch.
    if (row && std::find(running.begin(), running.end(), row->id) == running.end()) {
      rows.push_back(std::move(*row));
    }
    // Returning false stops the row loop once `most` rows have been collected.
    return rows.size() < most;
  });
  if (!read) {
    QLOG_ERROR("Unexpected error in get_next_async. Error: {}", read.error().display());
    return std::nullopt;
  }
  // An empty batch gives none, the same as a failure.
  if (rows.empty()) return std::nullopt;
  return rows;
}

Result<std::vector<std::string>> live_task_ids() {
  auto conn = db_pool::read_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare(
      "SELECT id FROM task_track WHERE status IN ('Queued', 'InProgress', 'Restarting')");
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<std::string> ids;
  // The callback cannot return an error itself, so a failed column read is kept here, the loop is
  // stopped by returning false, and the error is returned after the loop.
  std::optional<Error> failed;
  auto read = stmt->for_each_row([&] {
    auto id = stmt->text(0);
    if (!id) {
      failed = std::move(id).error();
      return false;
    }
    ids.push_back(std::move(*id));
    return true;
  });
  if (!read) return fail(std::move(read).error());
  if (failed) return fail(std::move(*failed));
  return ids;
}

std::optional<std::string> get_last_step(std::string_view task_id) {
  auto step = last_step(task_id);
  if (!step) {
    QLOG_ERROR("Unexpected error in get_last_step. Error: {}", step.error().display());
    return std::nullopt;
  }
  return std::move(*step);
}

void set_last_step(std::string_view task_id, std::string_view step_id) {
  auto changed = queries::write(
      "UPDATE task_track SET last_executed_step = (?), last_changed=CURRENT_TIMESTAMP WHERE id = "
      "(?)",
      {step_id, task_id});
  if (!changed) QLOG_ERROR("Unable to update last_executed_step: {}", changed.error().display());
}

void cleanup() {
  auto run = []() -> Result<std::uint64_t> {
    auto conn = db_pool::write_connection();
    if (!conn) return fail(std::move(conn).error());
    // SQLite reads LIMIT -1 as no limit, so the subquery skips the kNotifiedKept newest Notified
    // rows and selects all older ones; for example, with 1200 Notified rows the 200 with the
    // lowest ROWIDs are deleted.
    auto stmt = conn->prepare(
        "DELETE FROM task_track WHERE ROWID IN (SELECT ROWID FROM task_track WHERE status = "
        "'Notified' ORDER BY ROWID DESC LIMIT -1 OFFSET ?)");
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, kNotifiedKept); !st) return fail(std::move(st).error());
    auto changed = stmt->execute();
    if (!changed) return fail(std::move(changed).error());
    return *changed;
  };
  auto deleted = run();
  if (!deleted) QLOG_WARN("Unable to cleanup tasks: {}", deleted.error().display());
}

Status purge() {
  // The error is returned to the caller, not logged.
  auto deleted = queries::write("DELETE from task_track;", {});
  if (!deleted) return fail(std::move(deleted).error());
  return {};
}

}  // namespace quarn::db::tasks_db
