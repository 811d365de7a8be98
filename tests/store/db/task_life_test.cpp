// The owner of a task's life on a real store: results that cannot be stored are kept and stored
// later, the task staying InProgress meanwhile.

#include "store/db/task_life.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "model/results/shared_command_structs.h"
#include "store/db/notify_db.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::task_life {
namespace {

using namespace std::chrono_literals;
using model::results::CommandResult;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using Level = quarn::logger::Level;

// Fixture that gives each test a temporary store and a runtime on which the asynchronous finish
// call is driven.
class TaskLifeTest : public ::testing::Test {
 protected:
  // Gives "-" when the task has no row. The id is pasted into the SQL text, so it must hold no
  // quote.
  std::string status_of(const std::string& id) {
    auto rows = db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "-" : *rows[0][0];
  }
  // Counts the results stored under this task id.
  std::int64_t results_of(const std::string& id) {
    return db.query_int("SELECT count(*) FROM notifications WHERE task_id = '" + id + "'");
  }

  TempDatabase db;
  core::Runtime runtime{2};
};

TEST_F(TaskLifeTest, AResultThatCannotBeStoredIsKeptAndStoredOnceTheStoreTakesItAgain) {
  // queue and start put t1 in progress before the trigger makes every insert into notifications
  // fail.
  ASSERT_TRUE(queue("t1", false, "Command"));
  ASSERT_TRUE(start("t1"));
  // Stands for a full disk: every result of t1 is refused until the trigger goes.
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON notifications BEGIN SELECT RAISE(ABORT, 'database "
      "or disk is full'); END;");
  CaptureLogger log;
  std::atomic<bool> stored{false};
  // runtime.block_on does not return until the results are stored, so the call runs on its own
  // thread while the test watches the log and the rows.
  std::thread storing([&] {
    std::vector<model::results::TaskResult> results{
        CommandResult::create("t1", std::string("out"), std::nullopt, 0)};
    runtime.block_on(
        finish_until_stored(std::move(results), "t1", TaskStatus::Done, StoreRetry{5ms, 20ms, 1h}));
    stored = true;
  });
  // Waits up to 5 s for the first failure line before looking at the task's state.
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] { return log.contains(Level::Error, "Unable to store the results of task t1"); }, 5s));
  std::this_thread::sleep_for(100ms);  // several more tries
  EXPECT_FALSE(stored);
  EXPECT_EQ(status_of("t1"), "InProgress");  // not Queued: no runner takes it again
  EXPECT_EQ(results_of("t1"), 0);
  // Without the trigger, the next try succeeds, so the thread sets stored and join returns.
  db.exec("DROP TRIGGER refuse");
  storing.join();
  EXPECT_EQ(status_of("t1"), "Done");
  EXPECT_EQ(results_of("t1"), 1);
  // One line per `log_every` (an hour here), however many tries failed.
  std::size_t lines = 0;
  for (const auto& r : log.records()) {
    if (r.message.find("Unable to store the results of task t1") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.contains(Level::Error,
                           "Unable to store the results of task t1: database or disk is full"));
  EXPECT_TRUE(log.contains(Level::Error, "kept in memory, trying again in 5ms"));
  EXPECT_TRUE(log.contains(Level::Info, "Results of task t1 stored after all"));
}

// Runs the same checks for a task cancelled before it started and for one cancelled while running.
// cancel stores a failure for t1 and a success for the cancelling command c1.
TEST_F(TaskLifeTest, ACancelledTaskIsNeitherStartedNorFinishedByItsRun) {
  struct Case {
    const char* name;
    bool started_before_cancel;
  };
  for (const Case c :
       {Case{"cancelled while queued", false}, Case{"cancelled while running", true}}) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM task_track; DELETE FROM notifications;");
    ASSERT_TRUE(queue("t1", false, "Command"));
    if (c.started_before_cancel) {
      // start answers Done when it takes the queued row into progress.
      ASSERT_EQ(start("t1").value(), Step::Done);
    }
    cancel(
        "t1",
        {model::results::InstallResult::create(
            "t1", model::results::Outcome::errors({"Operation was manually cancelled"}), false)},
        "c1",
        {model::results::InstallResult::create("c1", model::results::Outcome::success(), false)});
    // Once cancelled, both start and finish answer Refused. finish stores none of its results, so
    // the only result left is the one cancel stored.
    EXPECT_EQ(start("t1").value(), Step::Refused);
    EXPECT_EQ(finish({CommandResult::create("t1", std::string("ran"), std::nullopt, 0)}, "t1",
                     TaskStatus::Done)
                  .value(),
              Step::Refused);
    EXPECT_EQ(status_of("t1"), "Failed");
    EXPECT_EQ(results_of("t1"), 1);
    // attempts counts starts, so it is 1 only in the case where start ran before the cancel.
    EXPECT_EQ(db.query_int("SELECT attempts FROM task_track WHERE id = 't1'"),
              c.started_before_cancel ? 1 : 0);
  }
  // No row (an Upgrade removed its own): started nowhere, its results stored all the same.
  EXPECT_EQ(start("ghost").value(), Step::NoRow);
  EXPECT_EQ(finish({CommandResult::create("ghost", std::string("x"), std::nullopt, 0)}, "ghost",
                   TaskStatus::Done)
                .value(),
            Step::NoRow);
  EXPECT_EQ(results_of("ghost"), 1);
}

// What a package step leaves is stored whole or not at all: its mark, its records and, when it
// ends the task, the task's end.
TEST_F(TaskLifeTest, AStepIsRecordedWithItsMarkAndTheTasksEndInOneTransaction) {
  // With has_row, the task is queued, started and marked s1 first. cancelled_first cancels it
  // before the step. ends_task adds a TaskEnd. store_fails refuses only the end's record.
  struct Case {
    const char* name;
    bool ends_task;
    bool cancelled_first;
    bool store_fails;
    bool has_row;
    std::optional<Step> answer;  // none: the error
    std::string status;          // afterwards
    std::string mark;
    std::int64_t records;  // stored by the call
  };
  // Worked counts: ending the task stores 3 rows, the two progress records plus the end's result.
  // Cancelled first, the end is refused but the two records and the s2 mark still go in. With no
  // row, all 3 are stored and no mark exists.
  const Case cases[] = {
      {"goes on", false, false, false, true, Step::Done, "InProgress", "s2", 2},
      {"ends the task", true, false, false, true, Step::Done, "Failed", "s2", 3},
      {"cancelled first", true, true, false, true, Step::Refused, "Failed", "s2", 2},
      {"store fails", true, false, true, true, std::nullopt, "InProgress", "s1", 0},
      {"no row", true, false, false, false, Step::NoRow, "-", "", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(n++);
    if (c.has_row) {
      ASSERT_TRUE(queue(id, false, "Install"));
      ASSERT_TRUE(start(id));
      tasks_db::set_last_step(id, "s1");
    }
    if (c.cancelled_first) {
      cancel(id,
             {model::results::InstallResult::create(
                 id, model::results::Outcome::errors({"Operation was manually cancelled"}), false)},
             "c" + id, {});
    }
    if (c.store_fails) {
      // The trigger matches only the end record's text, so the two progress records would be
      // accepted on their own. Finding zero new rows and the mark still s1 shows the whole step
      // rolled back.
      db.exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON notifications WHEN NEW.result_body LIKE "
          "'%Failed to run%' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    }
    // Counted before the step so the result cancel stored is left out of the comparison.
    const std::int64_t before = results_of(id);
    std::vector<model::results::TaskResult> records;
    records.emplace_back(model::results::ProgressEvent::create(id, "out", std::string("s2"), 5));
    records.emplace_back(model::results::ProgressEvent::create(
        id, "Step 'S2' failed, error mode is set to StopAsError", std::string("s2"), std::nullopt));
    std::optional<TaskEnd> end;
    if (c.ends_task) {
      end.emplace();
      end->records.emplace_back(model::results::InstallResult::create(
          id, model::results::Outcome::errors({"out", "Failed to run task"}), false));
      end->status = TaskStatus::Failed;
    }
    // Answers Done, Refused, NoRow or an error. The mark becomes s2 whenever the step is stored,
    // even when a cancel refuses the end.
    auto answer = record_step(id, "s2", records, end);
    // Dropped right after the call so the next case starts with a store that accepts every insert.
    db.exec("DROP TRIGGER IF EXISTS refuse");
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << answer.error().display();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_FALSE(answer.ok());
    }
    EXPECT_EQ(status_of(id), c.status);
    EXPECT_EQ(tasks_db::get_last_step(id).value_or(""), c.mark);
    EXPECT_EQ(results_of(id) - before, c.records);
  }
}

}  // namespace
}  // namespace quarn::store::db::task_life

namespace quarn::store::db {
namespace {

// On a real store in a temporary data folder.
class RecordFailedResultTest : public ::testing::Test {
 protected:
  quarn::testing::TempDatabase db_;

  // Stores one result and returns its rowid. store_results only logs a failure, so the row count
  // is what confirms the insert.
  std::uint64_t store(const model::results::TaskResult& r) {
    const auto before = db_.query_int("SELECT count(*) FROM notifications");
    task_life::store_results({r});  // a failure is only logged: the row count shows it
    EXPECT_EQ(db_.query_int("SELECT count(*) FROM notifications"), before + 1);
    return static_cast<std::uint64_t>(db_.query_int("SELECT max(rowid) FROM notifications"));
  }
  std::vector<std::vector<std::optional<std::string>>> rows() {
    return db_.query("SELECT rowid, task_id, result_body FROM notifications ORDER BY rowid");
  }
};

TEST_F(RecordFailedResultTest, CommandResultIsReplacedAndTaskFailed) {
  ASSERT_TRUE(task_life::queue("t1", false, "Command"));
  const auto old_row =
      store(model::results::CommandResult::create("t1", std::string("out"), std::nullopt, 0));
  auto stored = notify_db::get_notifications(10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);

  // Replaces the stored command result with a failure under a new rowid and marks the task Failed.
  task_life::replace_undeliverable(stored->front().result, old_row);

  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0][0], std::to_string(old_row));
  EXPECT_EQ(left[0][1], "t1");
  auto r = model::results::TaskResult::deserialize(*left[0][2]);
  ASSERT_TRUE(r);
  const auto& c = std::get<model::results::CommandResult>(r->value());
  // The replacement keeps the task id but carries the error "Failed to notify" and no status code.
  EXPECT_EQ(c.error, std::optional<std::string>("Failed to notify"));
  EXPECT_EQ(c.status_code, std::nullopt);
  EXPECT_EQ(db_.query("SELECT status FROM task_track WHERE id = 't1'")[0][0], "Failed");
}

TEST_F(RecordFailedResultTest, InstallResultIsReplacedWithErrors) {
  const auto old_row =
      store(model::results::InstallResult::create("t2", model::results::Outcome::success(), true));
  // The result is passed in as a fresh value rather than read back. The row id alone picks which
  // stored row is replaced.
  task_life::replace_undeliverable(
      model::results::InstallResult::create("t2", model::results::Outcome::success(), true),
      old_row);
  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  auto r = model::results::TaskResult::deserialize(*left[0][2]);
  ASSERT_TRUE(r);
  const auto& i = std::get<model::results::InstallResult>(r->value());
  // An install result becomes an error outcome with the same message, and pending_sync is cleared.
  EXPECT_EQ(i.result, model::results::Outcome::errors({"Failed to notify"}));
  EXPECT_FALSE(i.pending_sync);
}

// A progress event gets no replacement: its row is removed and nothing is added.
TEST_F(RecordFailedResultTest, ProgressEventIsOnlyDeleted) {
  const model::results::TaskResult p =
      model::results::ProgressEvent::create("t3", "step 1", std::nullopt, std::nullopt);
  const auto row = store(p);
  task_life::replace_undeliverable(p, row);
  EXPECT_TRUE(rows().empty());
}

TEST_F(RecordFailedResultTest, OldRowIsKeptWhenTheReplacementCannotBeStored) {
  const model::results::TaskResult c =
      model::results::CommandResult::create("t4", std::nullopt, std::string("boom"), 1);
  const auto row = store(c);
  db_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON notifications BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END;");
  // The replacement insert is refused, and the old row is then still there under its original
  // rowid.
  task_life::replace_undeliverable(c, row);
  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0], std::to_string(row));
}

}  // namespace
}  // namespace quarn::store::db
