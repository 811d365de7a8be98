#include <gtest/gtest.h>

#include "model/results/shared_command_structs.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

// On a real store in a temporary data folder.
class RecordFailedResultTest : public ::testing::Test {
 protected:
  quarn::testing::TempDatabase db_;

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

  task_life::replace_undeliverable(stored->front().result, old_row);

  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0][0], std::to_string(old_row));
  EXPECT_EQ(left[0][1], "t1");
  auto r = model::results::TaskResult::deserialize(*left[0][2]);
  ASSERT_TRUE(r);
  const auto& c = std::get<model::results::CommandResult>(r->value());
  EXPECT_EQ(c.error, std::optional<std::string>("Failed to notify"));
  EXPECT_EQ(c.status_code, std::nullopt);
  EXPECT_EQ(db_.query("SELECT status FROM task_track WHERE id = 't1'")[0][0], "Failed");
}

TEST_F(RecordFailedResultTest, InstallResultIsReplacedWithErrors) {
  const auto old_row =
      store(model::results::InstallResult::create("t2", model::results::Outcome::success(), true));
  task_life::replace_undeliverable(
      model::results::InstallResult::create("t2", model::results::Outcome::success(), true),
      old_row);
  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  auto r = model::results::TaskResult::deserialize(*left[0][2]);
  ASSERT_TRUE(r);
  const auto& i = std::get<model::results::InstallResult>(r->value());
  EXPECT_EQ(i.result, model::results::Outcome::errors({"Failed to notify"}));
  EXPECT_FALSE(i.pending_sync);
}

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
  task_life::replace_undeliverable(c, row);
  const auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0], std::to_string(row));
}

}  // namespace
}  // namespace quarn::store::db
