// An update offer becomes an Upgrade task only for a higher version that the updates table
// allows; anything else leaves no trace.

#include "execution/update/update_action.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client/tasks_cache.h"
#include "store/db/updates_db.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::execution::update {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;

// Builds an offer whose hash and URL are fixed, so each case differs only in its version string;
// the last field is left empty.
model::settings::UpdateInfo offer(const std::string& version) {
  return model::settings::UpdateInfo{version, "0123abcd", "https://cdn.example/KIVLumoAgent.msi",
                                     std::nullopt};
}

class QueueUpgradeTest : public ::testing::Test {
 protected:
  // Clearing the tasks cache both before and after each test keeps an id cached by one test from
  // satisfying is_cached in another; db_ gives every test its own database.
  void SetUp() override { client::tasks_cache::testing::clear(); }
  void TearDown() override { client::tasks_cache::testing::clear(); }
  TempDatabase db_;
};

TEST_F(QueueUpgradeTest, OnlyAHigherSemanticVersionIsQueued) {
  struct Case {
    const char* version;
    bool queued;
  };
  // Refused are the same version, a lower one, a prerelease of it, a two-part "6.0", a "v" prefix,
  // text that is not a version, and the empty string; a prerelease of a higher minor version still
  // counts as higher.
  const Case cases[] = {
      {"5.11.9", false},
      {"5.11.8", false},
      {"5.11.9-rc.1", false},
      {"4.99.99", false},
      {"6.0", false},
      {"v6.0.0", false},
      {"not a version", false},
      {"", false},
      {"5.11.10", true},
      {"5.12.0-beta.1", true},
      {"6.0.0", true},
      {"5.11.9+build.7", true},  // build metadata is the last key: above the bare release
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    CaptureLogger logs;
    const auto id = queue_upgrade_task(offer(c.version));
    EXPECT_EQ(id.has_value(), c.queued);
    // Refusals are silent: neither a malformed nor a lower version writes any log record.
    EXPECT_TRUE(logs.records().empty());
  }
  // Four cases are accepted, so four rows show that each accepted offer stores exactly one task
  // and each refused one stores none.
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM task_track"), 4);
}

TEST_F(QueueUpgradeTest, TheStoredTaskCarriesTheOfferUnderAFreshId) {
  auto info = offer("6.1.0");
  info.latest_version_hash = "HASH-kept-as-is";
  info.latest_version_url = "not even a url";
  const auto id = queue_upgrade_task(info);
  ASSERT_TRUE(id);
  // The id is "dvc_task_upgrade_" followed by a version-4 UUID: a 4 opens the third group and one
  // of 8, 9, a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(
      *id,
      std::regex(
          "dvc_task_upgrade_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  const auto rows = db_.query("SELECT id, is_async, status, type FROM task_track");
  ASSERT_EQ(rows.size(), 1u);
  // The query returns every column as an optional string, so an is_async of false reads back as
  // "0".
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{*id, "0", "Queued", "Upgrade"}));
  EXPECT_TRUE(client::tasks_cache::testing::is_cached(*id));

  // upgrade_task_for builds the task without storing it; the hash and URL pass through unchecked,
  // and each call draws a new id, as the final check shows.
  const model::Task task = upgrade_task_for(info);
  EXPECT_FALSE(task.is_async);
  EXPECT_FALSE(task.device_id);
  EXPECT_EQ(task.kind,
            model::EnumTask(model::Upgrade{"6.1.0", "HASH-kept-as-is", "not even a url"}));
  EXPECT_NE(upgrade_task_for(info).id, task.id);
}

TEST_F(QueueUpgradeTest, ASecondOfferQueuesASecondTaskUntilAnAttemptWasRecorded) {
  const auto first = queue_upgrade_task(offer("6.0.0"));
  const auto second = queue_upgrade_task(offer("6.0.0"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The upgrade records its attempt; from then on the same version is refused for the hour, and
  // another version is not.
  EXPECT_EQ(store::db::updates_db::record_attempt("KIVLumoAgent", "6.0.0").value_or(0), 1u);
  EXPECT_FALSE(queue_upgrade_task(offer("6.0.0")));
  EXPECT_TRUE(queue_upgrade_task(offer("6.0.1")));
  // Two tasks for 6.0.0 plus one for 6.0.1; the refused third offer added no row.
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM task_track"), 3);
}

TEST_F(QueueUpgradeTest, AStoreFailureIsLogged) {
  // Without the table the insert fails, so no id is returned and exactly one record is logged; the
  // rfind at position 0 checks only the message's prefix, since the error text after it varies.
  db_.exec("DROP TABLE task_track");
  CaptureLogger logs;
  EXPECT_FALSE(queue_upgrade_task(offer("7.0.0")));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quarn::actions::update");
  EXPECT_EQ(records[0].message.rfind("Unable to insert upgrade task track, error: ", 0), 0u)
      << records[0].message;
}

}  // namespace
}  // namespace quarn::execution::update
