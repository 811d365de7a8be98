#include "store/db/task_life.h"

#include <algorithm>
#include <utility>

#include "core/overloaded.h"
#include "logger/logger.h"
#include "model/timing/retry_timing.h"
#include "store/db/db_pool.h"
#include "store/db/notify_db.h"
#include "store/db/queries.h"

namespace quarn::db::task_life {

namespace {
// The log lines keep the targets of the tables they were first written for.
constexpr std::string_view kTasksTarget = "quarn::db::tasks_db";
constexpr std::string_view kNotifyTarget = "quarn::db::notify_db";

using command::TaskResult;
using db_pool::Connection;
using db_pool::DbError;
using db_pool::DbErrorKind;
using db_pool::DbStatus;

// Statement texts are constants: each connection prepares a text once and finds its prepared
// statement again by the text, so no call builds one.
constexpr std::string_view kSetStatus =
    "UPDATE task_track SET status = (?), last_changed = CURRENT_TIMESTAMP WHERE id = (?)";
constexpr std::string_view kSetStatusCountStart =
    "UPDATE task_track SET status = (?), attempts = MIN(255, attempts + 1), last_changed = "
    "CURRENT_TIMESTAMP WHERE id = (?)";
constexpr std::string_view kSetStatusTakeStartBack =
    "UPDATE task_track SET status = (?), attempts = MAX(0, attempts - 1), last_changed = "
    "CURRENT_TIMESTAMP WHERE id = (?)";
// "Has not ended" is written as comparisons (here and in kStart): SQLite builds a NOT IN list into
// a temporary index on every run of the statement, which costs more than the rest of the check.
constexpr std::string_view kSetStatusUnlessEnded =
    "UPDATE task_track SET status = (?), last_changed = CURRENT_TIMESTAMP WHERE id = (?) AND "
    "status <> 'Done' AND status <> 'Failed' AND status <> 'SignatureIssue' AND status <> "
    "'Notified'";
constexpr std::string_view kInsertResult =
    "INSERT INTO notifications (task_id, result_body) VALUES (?, ?)";
constexpr std::string_view kReadStatus = "SELECT status FROM task_track WHERE id = (?)";
// The status change finds the tasks through the rows, so it runs before the delete.
constexpr std::string_view kMarkNotified =
    "UPDATE task_track SET status = 'Notified' WHERE id IN (SELECT task_id FROM notifications "
    "WHERE ROWID IN (SELECT value FROM json_each(?))) and (status='Done' OR status='Failed')";
constexpr std::string_view kDeleteDelivered =
    "DELETE FROM notifications WHERE ROWID IN (SELECT value FROM json_each(?))";
constexpr std::string_view kQueue =
    "INSERT OR IGNORE INTO task_track (id, is_async, type) VALUES (?1, ?2, ?3)";
constexpr std::string_view kRequeueUnfinished =
    "UPDATE task_track SET status = 'Queued', last_changed=CURRENT_TIMESTAMP WHERE status = "
    "'InProgress' OR status = 'Restarting'";
constexpr std::string_view kStart =
    "UPDATE task_track SET status = 'InProgress', attempts = MIN(255, attempts + 1), "
    "last_changed = CURRENT_TIMESTAMP WHERE id = (?) AND status <> 'Done' AND status <> 'Failed' "
    "AND status <> 'SignatureIssue' AND status <> 'Notified'";
constexpr std::string_view kForget = "DELETE FROM task_track WHERE ID = ?";
constexpr std::string_view kSetLastStep =
    "UPDATE task_track SET last_executed_step = (?), last_changed=CURRENT_TIMESTAMP WHERE id = "
    "(?)";

Result<std::uint64_t> set_status(std::string_view task_id, TaskStatus status) {
  constexpr std::string_view kLogTarget = kTasksTarget;
  std::string_view sql = kSetStatus;
  switch (status) {
    case TaskStatus::InProgress:
      sql = kSetStatusCountStart;
      break;
    case TaskStatus::Restarting:
      sql = kSetStatusTakeStartBack;
      break;
    default:
      break;
  }
  auto changed = queries::write(sql, {tasks_db::status_name(status), task_id});
  if (!changed) return changed;
  QLOG_TRACE("[tasks_db::update_status], task {} moved to {}", task_id,
             tasks_db::status_name(status));
  return changed;
}

// Inserts the results on `conn`, which holds an open transaction.
DbStatus insert_on(Connection& conn, const std::vector<TaskResult>& results) {
  auto stmt = conn.prepare(kInsertResult);
  if (!stmt) return fail(std::move(stmt).error());
  for (const TaskResult& result : results) {
    auto body = result.to_json();
    if (!body) {
      return fail(DbError(DbErrorKind::Encode, "Unable to serialize task result", body.error()));
    }
    if (auto st = stmt->reset(); !st) return st;
    if (auto st = stmt->bind(1, std::string_view(result.id())); !st) return st;
    if (auto st = stmt->bind(2, std::string_view(*body)); !st) return st;
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return {};
}

DbStatus insert_all(const std::vector<TaskResult>& results,
                    const std::optional<std::pair<std::string_view, TaskStatus>>& status) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  if (auto st = insert_on(*conn, results); !st) return st;
  if (status) {
    auto stmt = conn->prepare(kSetStatus);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, tasks_db::status_name(status->second)); !st) return st;
    if (auto st = stmt->bind(2, status->first); !st) return st;
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return tx->commit();
}

// The task's status read on `conn`; none when there is no such row.
db_pool::DbResult<std::optional<std::string>> status_on(Connection& conn,
                                                        std::string_view task_id) {
  auto stmt = conn.prepare(kReadStatus);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, task_id); !st) return fail(std::move(st).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto status = stmt->text(0);
  if (!status) return fail(std::move(status).error());
  return std::optional<std::string>(std::move(*status));
}

// Sets the status of a task that has not ended, on `conn`; gives the rows changed (0: no such
// row, or one that has ended).
db_pool::DbResult<std::uint64_t> set_unless_ended(Connection& conn, std::string_view task_id,
                                                  TaskStatus status) {
  auto stmt = conn.prepare(kSetStatusUnlessEnded);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, tasks_db::status_name(status)); !st)
    return fail(std::move(st).error());
  if (auto st = stmt->bind(2, task_id); !st) return fail(std::move(st).error());
  return stmt->execute();
}

// finish() on one transaction: the status is checked and written under the same write lock, so a
// cancel cannot come between them. The usual case (a row that has not ended) takes one statement
// before the results; only when it changed nothing is the status read, to tell a missing row
// (the results are stored all the same) from an ended one (nothing is written).
db_pool::DbResult<Step> finish_run(const std::vector<TaskResult>& results, std::string_view task_id,
                                   TaskStatus status) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  auto changed = set_unless_ended(*conn, task_id, status);
  if (!changed) return fail(std::move(changed).error());
  Step step = Step::Done;
  if (*changed == 0) {
    auto current = status_on(*conn, task_id);
    if (!current) return fail(std::move(current).error());
    if (*current) return Step::Refused;  // it has ended; rolled back: nothing written
    step = Step::NoRow;
  }
  if (auto st = insert_on(*conn, results); !st) return fail(std::move(st).error());
  if (auto st = tx->commit(); !st) return fail(std::move(st).error());
  return step;
}

// record_step() on one transaction. The end is written under the same write lock as its check,
// so a cancel cannot come between them.
db_pool::DbResult<Step> record_step_run(std::string_view task_id, std::string_view step_id,
                                        const std::vector<TaskResult>& records,
                                        const std::optional<TaskEnd>& end) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  {
    auto stmt = conn->prepare(kSetLastStep);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, step_id); !st) return fail(std::move(st).error());
    if (auto st = stmt->bind(2, task_id); !st) return fail(std::move(st).error());
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  if (auto st = insert_on(*conn, records); !st) return fail(std::move(st).error());
  Step step = Step::Done;
  if (end) {
    auto changed = set_unless_ended(*conn, task_id, end->status);
    if (!changed) return fail(std::move(changed).error());
    if (*changed == 0) {
      auto current = status_on(*conn, task_id);
      if (!current) return fail(std::move(current).error());
      step = *current ? Step::Refused : Step::NoRow;
    }
    if (step != Step::Refused) {
      if (auto st = insert_on(*conn, end->records); !st) return fail(std::move(st).error());
    }
  }
  if (auto st = tx->commit(); !st) return fail(std::move(st).error());
  return step;
}

DbStatus mark(const std::vector<std::uint64_t>& rowids) {
  // Checked before anything runs: one bad id refuses the whole batch.
  auto ids = db_pool::rowid_list(rowids);
  if (!ids) return fail(std::move(ids).error());
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto tx = conn->begin();
  if (!tx) return fail(std::move(tx).error());
  for (std::string_view sql : {kMarkNotified, kDeleteDelivered}) {
    auto stmt = conn->prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto st = stmt->bind(1, std::string_view(*ids)); !st) return st;
    if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  }
  return tx->commit();
}

// Stores the results that end a task with its status, in one transaction; a failure is logged
// here (give_up's line) and gives false.
bool end_with(const std::vector<TaskResult>& results, std::string_view task_id, TaskStatus status) {
  constexpr std::string_view kLogTarget = kNotifyTarget;
  auto st = insert_all(results, std::make_pair(task_id, status));
  if (st) return true;
  QLOG_ERROR("Unexpected error in insert_finished task notifications. Error: {}",
             st.error().display());
  return false;
}

}  // namespace

Result<std::uint64_t> queue(std::string_view task_id, bool is_async, std::string_view kind) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare(kQueue);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, task_id); !st) return fail(std::move(st).error());
  if (auto st = stmt->bind(2, std::int64_t{is_async ? 1 : 0}); !st)
    return fail(std::move(st).error());
  if (auto st = stmt->bind(3, kind); !st) return fail(std::move(st).error());
  auto changed = stmt->execute();
  if (!changed) return fail(std::move(changed).error());
  return *changed;
}

std::optional<TaskTrackRow> take_next_sync() { return tasks_db::get_next_sync(); }

std::optional<std::vector<TaskTrackRow>> take_next_async(std::size_t most,
                                                         const std::vector<std::string>& running) {
  return tasks_db::get_next_async(most, running);
}

void requeue_unfinished() {
  constexpr std::string_view kLogTarget = kTasksTarget;
  auto changed = queries::write(kRequeueUnfinished, {});
  if (!changed) {
    QLOG_ERROR("Unexpected error updating tasks: {}", changed.error().display());
    return;
  }
  QLOG_TRACE("[tasks_db::init] moved tasks in progress back to queued");
}

Result<Step> start(std::string_view task_id) {
  constexpr std::string_view kLogTarget = kTasksTarget;
  auto started = queries::write(kStart, {task_id});
  if (!started) return fail(std::move(started).error());
  if (*started != 0) {
    QLOG_TRACE("[tasks_db::update_status], task {} moved to {}", task_id,
               tasks_db::status_name(TaskStatus::InProgress));
    return Step::Done;
  }
  // Nothing changed: no such row, or one that has already ended.
  auto conn = db_pool::read_connection();
  if (!conn) return fail(std::move(conn).error());
  auto current = status_on(*conn, task_id);
  if (!current) return fail(std::move(current).error());
  return *current ? Step::Refused : Step::NoRow;
}

Result<std::uint64_t> restarting(std::string_view task_id) {
  return set_status(task_id, TaskStatus::Restarting);
}

void store_results(const std::vector<TaskResult>& results) {
  constexpr std::string_view kLogTarget = kNotifyTarget;
  if (auto st = insert_all(results, std::nullopt); !st) {
    QLOG_ERROR("Unexpected error inserting task notifications. Error: {}", st.error().display());
  }
}

void store_progress(std::string_view task_id, const std::optional<std::string>& package_step_id,
                    std::string_view body) {
  TaskResult progress(command::ProgressEvent::create(std::string(task_id), std::string(body),
                                                     package_step_id, std::nullopt));
  store_results(std::vector<TaskResult>{progress});
}

Result<Step> finish(const std::vector<TaskResult>& results, std::string_view task_id,
                    TaskStatus status) {
  auto step = finish_run(results, task_id, status);
  if (!step) return fail(std::move(step).error());
  return *step;
}

Result<Step> record_step(std::string_view task_id, std::string_view step_id,
                         const std::vector<TaskResult>& records,
                         const std::optional<TaskEnd>& end) {
  auto step = record_step_run(task_id, step_id, records, end);
  if (!step) return fail(std::move(step).error());
  return *step;
}

rt::Task<void> finish_until_stored(std::vector<TaskResult> results, std::string task_id,
                                   TaskStatus status, StoreRetry retry) {
  constexpr std::string_view kLogTarget = kNotifyTarget;
  std::chrono::nanoseconds wait = retry.first_wait;
  std::optional<std::chrono::steady_clock::time_point> last_line;
  std::uint64_t unlogged = 0;
  for (;;) {
    // On the blocking pool: a store that waits for a connection must not hold the event loop.
    auto store = [&results, &task_id, status] { return finish(results, task_id, status); };
    Result<Step> stored = co_await rt::run_blocking(store);
    if (stored) {
      if (*stored == Step::Refused) {
        // A cancel stored its end first, or the package stored it with the step that ended it.
        QLOG_INFO("Task {} already has its final status; the answer of its run is not stored",
                  task_id);
      } else if (last_line) {
        QLOG_INFO("Results of task {} stored after all", task_id);
      }
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!last_line || now - *last_line >= retry.log_every) {
      QLOG_ERROR(
          "Unable to store the results of task {}: {}; kept in memory, trying again in {} "
          "({} earlier tries not logged)",
          task_id, stored.error().display(), utils::format_duration(wait), unlogged);
      last_line = now;
      unlogged = 0;
    } else {
      ++unlogged;
    }
    co_await rt::sleep(wait);
    wait = std::min(wait * 2, retry.max_wait);
  }
}

void give_up(const std::vector<TaskResult>& results, std::string_view task_id, TaskStatus status) {
  end_with(results, task_id, status);  // a failure is logged there; the row stays Queued
}

void cancel(std::string_view target_id, const std::vector<TaskResult>& target_results,
            std::string_view cancel_task_id, const std::vector<TaskResult>& cancel_results) {
  // Each failure is logged; the next step runs all the same.
  give_up(target_results, target_id, TaskStatus::Failed);
  give_up(cancel_results, cancel_task_id, TaskStatus::Done);
}

Result<std::uint64_t> forget(std::string_view task_id) {
  return queries::write(kForget, {task_id});
}

void delivered(const std::vector<std::uint64_t>& rowids) {
  constexpr std::string_view kLogTarget = kNotifyTarget;
  if (auto st = mark(rowids); !st) QLOG_ERROR("Failed deleting tasks: {}", st.error().display());
}

void replace_undeliverable(const TaskResult& result, std::uint64_t row_id) {
  constexpr std::string_view kLogTarget = "quarn::command::shared_command_structs";
  using Replacement = std::optional<TaskResult>;
  Replacement replacement =
      std::visit(overloaded{
                     [&](const command::CommandResult&) -> Replacement {
                       return command::CommandResult::create(result.id(), std::nullopt,
                                                             "Failed to notify", std::nullopt);
                     },
                     [&](const command::InstallResult&) -> Replacement {
                       return command::InstallResult::create(
                           result.id(), command::Outcome::errors({"Failed to notify"}), false);
                     },
                     // A progress event is only dropped.
                     [](const command::ProgressEvent&) -> Replacement { return std::nullopt; },
                 },
                 result.value());
  if (replacement) {
    const std::vector<TaskResult> results{std::move(*replacement)};
    if (!end_with(results, result.id(), TaskStatus::Failed)) {
      // Deleting now would lose the task's only result.
      QLOG_WARN(
          "Keeping notification {} for the next delivery pass: its replacement was not stored",
          row_id);
      return;
    }
  }
  notify_db::delete_row(row_id);
}

namespace testing {
Result<std::uint64_t> set_status(std::string_view task_id, TaskStatus status) {
  return task_life::set_status(task_id, status);
}
}  // namespace testing

}  // namespace quarn::db::task_life
