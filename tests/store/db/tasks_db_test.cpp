/*
 * Tests for the task-tracking table. Rows are created, moved and removed through task_life, then
 * checked by reading task_track directly or through the pickers get_next_sync, get_next_async and
 * get_pending_sync. The tests pin down the picking rules: oldest first, a batch cap of 10, and
 * skipping ids already running. They also cover how starts are counted in attempts and capped at
 * 255, which statuses a restart puts back in the queue, how old Notified rows are trimmed, and
 * which failures are logged rather than returned.
 */
#include "store/db/tasks_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/task_life.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::db::tasks_db {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using Level = quarn::log::Level;

// Rows are written through the task's life and read here through the table.
Result<std::uint64_t> insert(std::string_view id, bool is_async, std::string_view kind) {
  // Returns the number of rows written: 1 for a new id, 0 when the id already exists (see
  // InsertTwiceKeepsTheFirstRow).
  return task_life::queue(id, is_async, kind);
}
Result<std::uint64_t> update_status(std::string_view id, TaskStatus status) {
  // Goes through the task_life testing hook, so attempts and the trace log change the same way
  // they do when a real task moves.
  return task_life::testing::set_status(id, status);
}
Result<std::uint64_t> delete_row(std::string_view id) { return task_life::forget(id); }
void init() {
  // Builds the queue index first and then requeues, in the order the startup test checks both
  // effects.
  ensure_queue_index();
  task_life::requeue_unfinished();
}

class TasksDbTest : public ::testing::Test {
 protected:
  // status, attempts of one row, or ("-", -1) when it does not exist.
  std::pair<std::string, std::int64_t> state(const std::string& id) {
    auto rows = db.query("SELECT status, attempts FROM task_track WHERE id = '" + id + "'");
    if (rows.empty()) return {"-", -1};
    // Columns come back as optional text, so attempts is parsed from its string form.
    return {*rows[0][0], std::stoll(*rows[0][1])};
  }
  void queue(const std::string& id, bool is_async, const std::string& kind = "Install") {
    auto n = insert(id, is_async, kind);
    ASSERT_TRUE(n) << n.error().display();
    // Asserting exactly one new row makes a test that reuses an id fail at the point of the
    // duplicate.
    ASSERT_EQ(*n, 1u);
  }

  // The database the code under test reads and writes for the length of one test, also used by
  // state() for raw queries.
  TempDatabase db;
};

TEST(TaskStatusTest, NamesRoundTrip) {
  const TaskStatus all[] = {TaskStatus::Queued,  TaskStatus::InProgress,     TaskStatus::Done,
                            TaskStatus::Failed,  TaskStatus::SignatureIssue, TaskStatus::Restarting,
                            TaskStatus::Notified};
  const char* names[] = {"Queued",         "InProgress", "Done",    "Failed",
                         "SignatureIssue", "Restarting", "Notified"};
  // Both arrays hold 7 entries in matching order, so each pair is checked both ways: enum to name
  // and name to enum.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(status_name(all[i]), names[i]);
    EXPECT_EQ(parse_status(names[i]), all[i]);
  }
  // Parsing is case-sensitive: lower-case "queued" is rejected.
  EXPECT_EQ(parse_status("queued"), std::nullopt);
}

TEST_F(TasksDbTest, InsertTwiceKeepsTheFirstRow) {
  queue("t1", true, "Command");
  ASSERT_TRUE(update_status("t1", TaskStatus::InProgress));
  // The second insert changes nothing and reports 0 rows; the kept row still shows is_async 1,
  // Command, InProgress, and the single start counted by InProgress.
  auto again = insert("t1", false, "Install");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(
      db.query("SELECT is_async, type, status, attempts FROM task_track"),
      (std::vector<std::vector<std::optional<std::string>>>{{"1", "Command", "InProgress", "1"}}));
}

TEST_F(TasksDbTest, PickersTakeOldestQueuedRowsOfTheirKind) {
  EXPECT_EQ(get_next_sync(), std::nullopt);
  EXPECT_FALSE(get_pending_sync());
  EXPECT_EQ(get_next_async(), std::nullopt);

  // Twelve async rows, a0 to a11, so the default batch of 10 leaves a10 and a11 behind.
  for (int i = 0; i < 12; ++i) queue("a" + std::to_string(i), true, "Command");
  EXPECT_EQ(get_next_sync(), std::nullopt);
  EXPECT_FALSE(get_pending_sync());

  queue("s0", false, "Install");
  queue("s1", false, "Upgrade");
  // With s0 in progress, s1 is the only queued sync row, which get_next_sync must return below.
  ASSERT_TRUE(update_status("s0", TaskStatus::InProgress));

  auto batch = get_next_async();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ((*batch)[i], (TaskTrackRow{"a" + std::to_string(i), 0, "Command"}));
  // A smaller batch, when the runner has room for fewer: still the oldest; never more than 10.
  for (const auto& [most, size] : {std::pair<std::size_t, std::size_t>{3, 3}, {1, 1}, {50, 10}}) {
    SCOPED_TRACE(most);
    auto fewer = get_next_async(most);
    ASSERT_TRUE(fewer);
    ASSERT_EQ(fewer->size(), size);
    EXPECT_EQ(fewer->front().id, "a0");
    EXPECT_EQ(fewer->back().id, "a" + std::to_string(size - 1));
  }
  // Asking for zero rows yields nullopt, not an empty batch.
  EXPECT_EQ(get_next_async(0), std::nullopt);
  // Rows of runs already going are passed over, and the batch is still full.
  auto past_running = get_next_async(3, {"a0", "a2", "a9"});
  ASSERT_TRUE(past_running);
  std::vector<std::string> ids;
  for (const auto& row : *past_running) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3", "a4"}));

  EXPECT_EQ(get_next_sync(), (TaskTrackRow{"s1", 0, "Upgrade"}));
  // s1 is queued, so this is true; once s1 is Done it is false even though s0 is still InProgress,
  // so only queued sync rows count as pending.
  EXPECT_TRUE(get_pending_sync());
  ASSERT_TRUE(update_status("s1", TaskStatus::Done));
  EXPECT_FALSE(get_pending_sync());
}

TEST_F(TasksDbTest, UpdateStatusCountsStartsAndLogs) {
  CaptureLogger log;
  queue("t", false);
  struct Step {
    TaskStatus status;
    std::int64_t attempts_after;
  };
  // Trace of attempts: Restarting on a fresh row stays 0, each InProgress adds one (1, 2),
  // Restarting takes one back (1), and Done and SignatureIssue leave it at 1.
  const Step steps[] = {{TaskStatus::Restarting, 0}, {TaskStatus::InProgress, 1},
                        {TaskStatus::InProgress, 2}, {TaskStatus::Restarting, 1},
                        {TaskStatus::Done, 1},       {TaskStatus::SignatureIssue, 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(status_name(s.status)));
    auto n = update_status("t", s.status);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(state("t"), std::make_pair(std::string(status_name(s.status)), s.attempts_after));
  }
  // An unknown id is not an error: 0 rows, but the move is still logged at trace level.
  auto unknown = update_status("nope", TaskStatus::Failed);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 0u);
  EXPECT_TRUE(log.contains(Level::Trace, "[tasks_db::update_status], task nope moved to Failed"));
  EXPECT_TRUE(log.contains(Level::Trace, "[tasks_db::update_status], task t moved to Restarting"));
}

TEST_F(TasksDbTest, AttemptsSaturateAt255AndSuchRowsStillRun) {
  // Attempts above 255 are written with raw SQL, since update_status never stores them.
  db.exec(
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('big', 0, 300, 'Install');"
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('bigasync', 1, 256, "
      "'Command');"
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('ok', 1, 3, 'Command');");
  CaptureLogger log;
  // 300 reads back as 255, and no error is logged.
  EXPECT_EQ(get_next_sync(), (TaskTrackRow{"big", 255, "Install"}));
  auto batch = get_next_async();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch,
            (std::vector<TaskTrackRow>{{"bigasync", 255, "Command"}, {"ok", 3, "Command"}}));
  EXPECT_FALSE(log.contains(Level::Error, "Unexpected error"));

  db.exec("UPDATE task_track SET attempts = 255 WHERE id = 'ok'");
  // A further start on a row already at 255 leaves it at 255.
  ASSERT_TRUE(update_status("ok", TaskStatus::InProgress));
  EXPECT_EQ(state("ok").second, 255);
}

TEST_F(TasksDbTest, InitRequeuesInterruptedTasksOnly) {
  const char* statuses[] = {"Queued",         "InProgress", "Done",    "Failed",
                            "SignatureIssue", "Restarting", "Notified"};
  for (const char* s : statuses) {
    // One row per status, with the id equal to the status name and attempts set to 2.
    db.exec(std::string("INSERT INTO task_track (id, is_async, status, attempts) VALUES ('") + s +
            "', 0, '" + s + "', 2)");
  }
  CaptureLogger log;
  init();
  EXPECT_TRUE(
      log.contains(Level::Trace, "[tasks_db::init] moved tasks in progress back to queued"));
  for (const char* s : statuses) {
    SCOPED_TRACE(s);
    // Only InProgress and Restarting go back to Queued; attempts stays 2 in every case.
    const std::string expected =
        std::string(s) == "InProgress" || std::string(s) == "Restarting" ? "Queued" : s;
    EXPECT_EQ(state(s), std::make_pair(expected, std::int64_t{2}));
  }
  // The queue index is added once, leaving the schema's version alone, and a second start keeps it.
  const std::string has_index =
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'task_track' "
      "AND sql LIKE '%(status, is_async)%'";
  EXPECT_EQ(db.query_int(has_index), 1);
  init();
  EXPECT_EQ(db.query_int(has_index), 1);
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 10);
  EXPECT_FALSE(log.contains(Level::Error, "Unable to index the task queue"));
}

TEST_F(TasksDbTest, CleanupKeepsTheNewest1000NotifiedRows) {
  struct Case {
    int notified;
    int deleted;
  };
  // Cases: 1500 Notified rows lose 500 (n1 to n500); 1000 and 3 lose none.
  for (const Case c : {Case{1500, 500}, Case{1000, 0}, Case{3, 0}}) {
    SCOPED_TRACE(c.notified);
    // Purging first lets each case start from an empty table.
    ASSERT_TRUE(purge());
    // Other statuses interleaved must survive whatever their age.
    db.exec(
        "INSERT INTO task_track (id, is_async, status) VALUES ('done-old', 0, 'Done');"
        "INSERT INTO task_track (id, is_async, status) VALUES ('sig-old', 0, 'SignatureIssue');");
    // The recursive CTE inserts n1 to nN in order, so a lower number means an older row.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(c.notified) +
        ") INSERT INTO task_track (id, is_async, status) SELECT 'n' || i, 0, 'Notified' FROM n");
    cleanup();
    EXPECT_EQ(db.query_int("SELECT count(*) FROM task_track WHERE status = 'Notified'"),
              c.notified - c.deleted);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM task_track WHERE status <> 'Notified'"), 2);
    // The oldest are the ones gone.
    EXPECT_EQ(db.query_int("SELECT min(CAST(substr(id, 2) AS INTEGER)) FROM task_track WHERE "
                           "status = 'Notified'"),
              c.deleted + 1);
  }
}

TEST_F(TasksDbTest, LastStepIsStoredPerTask) {
  CaptureLogger log;
  queue("t", false);
  EXPECT_EQ(get_last_step("t"), std::nullopt);
  EXPECT_EQ(get_last_step("unknown"), std::nullopt);
  set_last_step("t", "step-3");
  EXPECT_EQ(get_last_step("t"), "step-3");
  // Neither a missing step nor storing one writes any log record.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(TasksDbTest, DeleteAndPurge) {
  queue("a", false);
  queue("b", true);
  // value_or(9) makes an error show up as 9 instead of passing; the second delete finds nothing
  // and returns 0.
  EXPECT_EQ(delete_row("a").value_or(9), 1u);
  EXPECT_EQ(delete_row("a").value_or(9), 0u);
  ASSERT_TRUE(purge());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM task_track"), 0);
}

TEST_F(TasksDbTest, FailuresAreLoggedOrReturnedAsEachOperationPromises) {
  queue("t", false);
  // With the table gone, every operation below fails with "no such table".
  db.exec("DROP TABLE task_track");
  CaptureLogger log;

  // These calls return no error value, so each one logs its failure at the level listed below.
  EXPECT_EQ(get_next_sync(), std::nullopt);
  EXPECT_FALSE(get_pending_sync());
  EXPECT_EQ(get_next_async(), std::nullopt);
  EXPECT_EQ(get_last_step("t"), std::nullopt);
  set_last_step("t", "s");
  init();
  cleanup();
  struct Expected {
    Level level;
    const char* text;
  };
  for (const auto& e :
       {Expected{Level::Error,
                 "Unexpected error in get_next_sync. Error: no such table: task_track"},
        Expected{Level::Error, "Unexpected error in get_pending_sync. Error: no such table"},
        Expected{Level::Error, "Unexpected error in get_next_async. Error: no such table"},
        Expected{Level::Error, "Unexpected error in get_last_step. Error: no such table"},
        Expected{Level::Error, "Unable to update last_executed_step: no such table"},
        Expected{Level::Error, "Unexpected error updating tasks: no such table"},
        Expected{Level::Warn, "Unable to cleanup tasks: no such table"}}) {
    SCOPED_TRACE(e.text);
    EXPECT_TRUE(log.contains(e.level, e.text));
  }
  const auto logged = log.records().size();
  // These return the error to the caller instead of logging it, so the record count stays the
  // same.
  EXPECT_FALSE(insert("t", false, "Install"));
  EXPECT_FALSE(update_status("t", TaskStatus::Done));
  EXPECT_FALSE(delete_row("t"));
  EXPECT_FALSE(purge());
  EXPECT_EQ(log.records().size(), logged);  // returned, not logged
}

TEST_F(TasksDbTest, UnreadableRowInTheBatchIsLeftOut) {
  // a2's NULL attempts cannot be read into a TaskTrackRow; the batch leaves it out and keeps a1
  // and a3.
  db.exec(
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('a1', 1, 0, 'Command');"
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('a2', 1, NULL, 'Command');"
      "INSERT INTO task_track (id, is_async, attempts, type) VALUES ('a3', 1, 0, 'Command');");
  auto batch = get_next_async();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<TaskTrackRow>{{"a1", 0, "Command"}, {"a3", 0, "Command"}}));
}

}  // namespace
}  // namespace quarn::db::tasks_db
