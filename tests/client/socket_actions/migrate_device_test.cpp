#include "client/socket_actions/migrate_device.h"

#include <gtest/gtest.h>

#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::client::socket_actions {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;

class PurgeDatabaseTest : public ::testing::Test {
 protected:
  void fill() {
    db_.exec(
        "INSERT INTO task_track (id, is_async) VALUES ('t1', 0), ('t2', 1);"
        "INSERT INTO notifications (result_body, task_id) VALUES ('{}', 't1');");
  }
  std::int64_t tasks() { return db_.query_int("SELECT COUNT(*) FROM task_track"); }
  std::int64_t notifications() { return db_.query_int("SELECT COUNT(*) FROM notifications"); }

  TempDatabase db_;
};

TEST_F(PurgeDatabaseTest, NothingHappensWithoutAPendingMigration) {
  const char* states[] = {
      "",                                                        // no row
      "INSERT INTO settings VALUES ('new_device_id', '')",       // empty
      "INSERT INTO settings VALUES ('new_device_id', NULL)",     // NULL
      "INSERT INTO settings VALUES ('NEW_DEVICE_ID', 'dvc_x')",  // another key
  };
  for (const char* state : states) {
    SCOPED_TRACE(state);
    db_.exec("DELETE FROM settings; DELETE FROM task_track; DELETE FROM notifications;");
    if (*state != '\0') db_.exec(state);
    fill();
    CaptureLogger logs;
    purge_database();
    EXPECT_EQ(tasks(), 2);
    EXPECT_EQ(notifications(), 1);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(PurgeDatabaseTest, APendingMigrationEmptiesBothQueues) {
  fill();
  db_.exec("INSERT INTO settings VALUES ('new_device_id', 'dvc_new'), ('device_id', 'dvc_old')");
  CaptureLogger logs;
  purge_database();
  EXPECT_EQ(tasks(), 0);
  EXPECT_EQ(notifications(), 0);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::Info);
  EXPECT_EQ(records[0].target, "quarn::actions::migrate_device");
  EXPECT_EQ(records[0].message, "Purging database for migration to device_id: dvc_new");
  // Settings stay: the migration completes later on the websocket.
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM settings"), 2);
}

TEST_F(PurgeDatabaseTest, AFailedNotificationsPurgeStillEmptiesTheTaskQueue) {
  fill();
  db_.exec("INSERT INTO settings VALUES ('new_device_id', 'dvc_new'); DROP TABLE notifications;");
  CaptureLogger logs;
  purge_database();
  EXPECT_EQ(tasks(), 0);
  // The failure is named, not passed over in silence; the task table's purge logs nothing.
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to purge the notifications table: "));
  EXPECT_FALSE(logs.contains("Failed to purge the task_track table"));
}

}  // namespace
}  // namespace quarn::client::socket_actions
