/*
 * Tests the notifications queue. Results are written through task_life (store_results,
 * store_progress, give_up, delivered) and read back through notify_db and raw SQL. The task_life
 * calls log their failures at ERROR instead of returning them, so each helper runs its call inside
 * a CaptureLogger and returns a Logged value that is true only when no error was logged. Tests
 * seed task_track rows directly and install SQLite triggers that RAISE(ABORT) on chosen writes.
 * These forced failures show that writes spanning several rows or both tables are rolled back as a
 * whole.
 */
#include "store/db/notify_db.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "store/db/task_life.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::notify_db {
namespace {

using model::results::CommandResult;
using model::results::InstallResult;
using model::results::Outcome;
using model::results::ProgressEvent;
using model::results::TaskResult;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using tasks_db::TaskStatus;
using Level = quarn::logger::Level;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// What a store call logged at ERROR: these calls log their failures instead of returning them.
// True when nothing was, so a failed precondition shows the line.
struct Logged {
  std::vector<std::string> errors;
  // Success is true, so ASSERT_TRUE(insert(...)) passes on a clean call and ASSERT_FALSE catches a
  // logged failure.
  explicit operator bool() const { return errors.empty(); }
  // Uses a substring match because the messages put the SQLite error text after a fixed prefix.
  bool contains(const std::string& text) const {
    for (const std::string& e : errors) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

template <class Call>
Logged logged_by(const Call& call) {
  // The capture lives only for this call, so records from setup or from earlier calls do not
  // count.
  CaptureLogger log;
  call();
  Logged out;
  for (const auto& r : log.records()) {
    if (r.level == Level::Error) out.errors.push_back(r.message);
  }
  return out;
}

// Results are written through the task's life and read here through the table.
Logged insert(const std::vector<TaskResult>& results) {
  // store_results writes the whole list as one transaction; the all-or-nothing test depends on
  // this.
  return logged_by([&] { task_life::store_results(results); });
}
Logged insert_progress(std::string_view id, const std::optional<std::string>& step,
                       std::string_view body) {
  return logged_by([&] { task_life::store_progress(id, step, body); });
}
Logged insert_finished(const std::vector<TaskResult>& results, std::string_view id,
                       TaskStatus status) {
  return logged_by([&] { task_life::give_up(results, id, status); });
}
Logged mark_notified(const std::vector<std::uint64_t>& rowids) {
  return logged_by([&] { task_life::delivered(rowids); });
}

// value() throws if serialization fails, which fails the test at that point.
std::string json(const TaskResult& r) { return r.to_json().value(); }

TaskResult command_result(const std::string& id, const std::string& out) {
  // A minimal command result tied to a task id, used wherever its content does not matter.
  return CommandResult::create(id, out, std::nullopt, 0);
}

class NotifyDbTest : public ::testing::Test {
 protected:
  void add_task(const std::string& id, const std::string& status) {
    db.exec("INSERT INTO task_track (id, is_async, status) VALUES ('" + id + "', 0, '" + status +
            "')");
  }
  std::string status_of(const std::string& id) {
    auto rows = db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    // "-" marks a missing task row, as checked for "ghost".
    return rows.empty() ? "-" : *rows[0][0];
  }
  std::int64_t rows() { return db.query_int("SELECT count(*) FROM notifications"); }
  // Makes every write of a notification for task `id` fail, after the earlier ones succeeded.
  void refuse_task_id(const std::string& id) {
    // The trigger is always named refuse; the rollback test drops it between cases so the name can
    // be used again.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.task_id = '" + id +
            "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }

  TempDatabase db;
};

TEST_F(NotifyDbTest, InsertStoresEveryResultAsItsJsonInOrder) {
  const std::vector<TaskResult> results = {
      command_result("t1", "out"), InstallResult::create("t2", Outcome::errors({"boom"}), true),
      ProgressEvent::create("t1", "Downloading", std::string("step-1"), std::nullopt)};
  ASSERT_TRUE(insert(results));
  const Rows expected = {
      {"t1", json(results[0]), "0"}, {"t2", json(results[1]), "0"}, {"t1", json(results[2]), "0"}};
  EXPECT_EQ(db.query("SELECT task_id, result_body, attempts FROM notifications ORDER BY ROWID"),
            expected);

  auto read = get_notifications(10);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json((*read)[i].result), json(results[i]));
    EXPECT_EQ((*read)[i].attempts, 0);
  }
  // Rowids grow with insertion, and reads follow that order.
  EXPECT_LT((*read)[0].rowid, (*read)[1].rowid);
  EXPECT_TRUE(insert({}));  // an empty list is an empty transaction
  EXPECT_EQ(rows(), 3);
}

TEST_F(NotifyDbTest, InsertStoresAllOrNothing) {
  // Only the second of three results is refused. Zero rows afterwards shows the first insert was
  // rolled back with it.
  refuse_task_id("t2");
  const std::vector<TaskResult> results = {command_result("t1", "a"), command_result("t2", "b"),
                                           command_result("t3", "c")};
  auto st = insert(results);
  ASSERT_FALSE(st);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(st.contains("Unexpected error inserting task notifications. Error: refused by test"));
}

TEST_F(NotifyDbTest, InsertProgressStoresOneProgressEvent) {
  // store_progress builds a ProgressEvent from the id, the optional step and the body, leaving the
  // status code empty.
  ASSERT_TRUE(insert_progress("t9", std::nullopt, "Starting to execute: t9"));
  auto stored = db.query("SELECT task_id, result_body FROM notifications");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "t9");
  auto result = TaskResult::deserialize(*stored[0][1]);
  ASSERT_TRUE(result);
  const auto* progress = std::get_if<ProgressEvent>(&result->value());
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->id, "t9");
  EXPECT_EQ(progress->body, "Starting to execute: t9");
  EXPECT_EQ(progress->package_step_id, std::nullopt);
  EXPECT_EQ(progress->status_code, std::nullopt);
}

TEST_F(NotifyDbTest, InsertFinishedWritesResultsAndStatusTogether) {
  add_task("t1", "InProgress");
  // Attempts is set to 3 to show that finishing changes only the status.
  db.exec("UPDATE task_track SET attempts = 3");
  const std::vector<TaskResult> results = {
      ProgressEvent::create("t1", "done", std::nullopt, std::nullopt),
      InstallResult::create("t1", Outcome::success(), false)};
  ASSERT_TRUE(insert_finished(results, "t1", TaskStatus::Done));
  EXPECT_EQ(status_of("t1"), "Done");
  EXPECT_EQ(db.query_int("SELECT attempts FROM task_track"), 3);
  EXPECT_EQ(rows(), 2);

  // No task row: the results are still stored.
  ASSERT_TRUE(insert_finished({command_result("ghost", "x")}, "ghost", TaskStatus::Failed));
  // A missing task row is not an error: the status update touches nothing and the result is still
  // stored.
  EXPECT_EQ(status_of("ghost"), "-");
  EXPECT_EQ(rows(), 3);
}

TEST_F(NotifyDbTest, InsertFinishedRollsBackBothOnFailure) {
  struct Case {
    const char* name;
    const char* trigger;
  };
  // One case fails the second notification insert and the other fails the task_track update. In
  // both, neither the stored rows nor the new status may remain.
  const Case cases[] = {
      {"second result refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.result_body LIKE '%second%' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"},
      {"status change refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON task_track BEGIN SELECT RAISE(ABORT, 'refused by "
       "test'); END;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets both tables and drops the previous case's trigger before each case.
    db.exec("DELETE FROM task_track; DELETE FROM notifications; DROP TRIGGER IF EXISTS refuse;");
    add_task("t1", "InProgress");
    db.exec(c.trigger);
    auto st = insert_finished({command_result("t1", "first"), command_result("t1", "second")}, "t1",
                              TaskStatus::Failed);
    ASSERT_FALSE(st);
    EXPECT_EQ(status_of("t1"), "InProgress");
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(st.contains(
        "Unexpected error in insert_finished task notifications. Error: refused by test"));
  }
}

TEST_F(NotifyDbTest, MarkNotifiedMovesOnlyDoneAndFailedAndDeletesTheRows) {
  // Each status is also used as its task's id, with two rows per task, so 5 * 2 = 10 rows come
  // before the one row of 'other'.
  const char* statuses[] = {"Done", "Failed", "SignatureIssue", "InProgress", "Queued"};
  for (const char* s : statuses) {
    add_task(s, s);
    ASSERT_TRUE(insert({command_result(s, "r1"), command_result(s, "r2")}));
  }
  add_task("other", "Done");
  ASSERT_TRUE(insert({command_result("other", "kept")}));
  auto read = get_notifications(20);
  ASSERT_TRUE(read);
  // 11 rows in total; since reads follow insertion order, the first 10 are exactly the status
  // tasks' rows.
  ASSERT_EQ(read->size(), 11u);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < 10; ++i) ids.push_back((*read)[i].rowid);

  ASSERT_TRUE(mark_notified(ids));
  for (const char* s : statuses) {
    SCOPED_TRACE(s);
    const bool moves = std::string(s) == "Done" || std::string(s) == "Failed";
    // Only Done and Failed become Notified. SignatureIssue, InProgress and Queued keep their
    // status, but their rows are still deleted.
    EXPECT_EQ(status_of(s), moves ? "Notified" : s);
  }
  // The row of 'other' was not in the batch, so its task stays Done and its row stays queued.
  EXPECT_EQ(status_of("other"), "Done");
  EXPECT_EQ(db.query("SELECT task_id FROM notifications"), (Rows{{"other"}}));

  // An empty list changes nothing and succeeds.
  ASSERT_TRUE(mark_notified({}));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(status_of("other"), "Done");
}

TEST_F(NotifyDbTest, MarkNotifiedIsAllOrNothing) {
  add_task("t1", "Done");
  ASSERT_TRUE(insert({command_result("t1", "r")}));
  const std::uint64_t id = get_notifications(1).value().at(0).rowid;

  // An id no row can have refuses the whole batch before anything runs.
  const std::vector<std::uint64_t> with_huge = {id, std::numeric_limits<std::uint64_t>::max()};
  // 18446744073709551615 is 2^64 - 1, which cannot be a signed 64-bit rowid. The whole batch is
  // refused, the valid id included, and the message quotes the bad id.
  const Logged huge = mark_notified(with_huge);
  EXPECT_FALSE(huge);
  EXPECT_TRUE(huge.contains("Failed deleting tasks: row id 18446744073709551615"));
  EXPECT_EQ(status_of("t1"), "Done");
  EXPECT_EQ(rows(), 1);

  // The delete failing takes the status change back with it.
  db.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON notifications BEGIN SELECT RAISE(ABORT, "
      "'refused by test'); END;");
  // The refused delete undoes the status change made in the same transaction, so t1 is still Done.
  const std::vector<std::uint64_t> one = {id};
  const Logged refused = mark_notified(one);
  EXPECT_FALSE(refused);
  EXPECT_EQ(status_of("t1"), "Done");
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(refused.contains("Failed deleting tasks: refused by test"));
}

TEST_F(NotifyDbTest, GetNotificationsReturnsTheOldestReadableRows) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(insert({command_result("t" + std::to_string(i), "r")}));
  }
  // A limit of 2 returns the two oldest rows, t0 and t1.
  auto two = get_notifications(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].result.id(), "t0");
  EXPECT_EQ((*two)[1].result.id(), "t1");
  EXPECT_TRUE(get_notifications(0).value().empty());
}

TEST_F(NotifyDbTest, UnreadableRowsAreDeletedAndDoNotHoldUpTheQueue) {
  // Unreadable rows at the head of the queue, more than the limit of them.
  db.exec(
      "INSERT INTO notifications (task_id, result_body) VALUES ('a', '{}');"
      "INSERT INTO notifications (task_id, result_body) VALUES ('b', NULL);"
      "INSERT INTO notifications (task_id, result_body) VALUES ('c', 'not json');");
  ASSERT_TRUE(insert({command_result("good1", "r"), command_result("good2", "r")}));
  // 300 is above the 255 that the reader reports.
  db.exec("UPDATE notifications SET attempts = 300 WHERE task_id = 'good2'");

  CaptureLogger log;
  // Three unreadable rows come ahead of a limit of 2. The reader deletes and logs each of them and
  // keeps going until it has two readable rows, instead of returning fewer.
  auto read = get_notifications(2);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].result.id(), "good1");
  EXPECT_EQ((*read)[1].result.id(), "good2");
  EXPECT_EQ((*read)[1].attempts, 255);  // saturated, not unreadable
  for (const char* row : {"row 1:", "row 2:", "row 3:"}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(
        log.contains(Level::Error, std::string("Deleting unreadable task notification ") + row));
  }
  EXPECT_EQ(db.query("SELECT task_id FROM notifications ORDER BY ROWID"),
            (Rows{{"good1"}, {"good2"}}));
}

TEST_F(NotifyDbTest, AttemptsCountUpToTheirLimit) {
  ASSERT_TRUE(insert({command_result("t", "r")}));
  const std::uint64_t id = get_notifications(1).value().at(0).rowid;
  CaptureLogger log;
  update_attempts(id);
  update_attempts(id);
  update_attempts(id + 100);  // no such row: nothing happens, nothing is logged
  EXPECT_EQ(get_notifications(1).value().at(0).attempts, 2);
  // At 255 a further update leaves the count at 255, so counting stops at the same cap that reads
  // apply.
  db.exec("UPDATE notifications SET attempts = 255");
  update_attempts(id);
  EXPECT_EQ(db.query_int("SELECT attempts FROM notifications"), 255);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(NotifyDbTest, DeleteRowPurgeAndTheirFailures) {
  ASSERT_TRUE(insert({command_result("a", "r"), command_result("b", "r")}));
  const std::uint64_t first = get_notifications(1).value().at(0).rowid;
  // delete_row returns nothing, so its failures are only logged; purge, by contrast, returns a
  // result.
  delete_row(first);
  EXPECT_EQ(db.query("SELECT task_id FROM notifications"), (Rows{{"b"}}));
  ASSERT_TRUE(purge());
  EXPECT_EQ(rows(), 0);

  db.exec("DROP TABLE notifications");
  CaptureLogger log;
  delete_row(1);
  update_attempts(1);
  // delete_row uses the same "Failed deleting tasks" prefix as the delivered batch.
  EXPECT_TRUE(log.contains(Level::Error, "Failed deleting tasks: no such table: notifications"));
  EXPECT_TRUE(log.contains(Level::Error,
                           "Unexpected error in update_attempts task notifications. Error: no such "
                           "table: notifications"));
  // purge and get_notifications return their failures instead of only logging them.
  EXPECT_FALSE(purge());
  EXPECT_FALSE(get_notifications(5));
}

}  // namespace
}  // namespace quarn::store::db::notify_db
