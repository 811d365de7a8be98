// The updates table: the throttle of repeated upgrades to one version.

#include "store/db/updates_db.h"

#include <gtest/gtest.h>

#include "store/db/db_pool.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using namespace std::chrono;
using namespace std::chrono_literals;

// Parses stored timestamp text and floors it to whole seconds; the dereference assumes the text
// parses.
sys_seconds at(const std::string& text) { return floor<seconds>(*db_pool::parse_timestamp(text)); }

TEST(UpdatesDbTest, SameVersionIsThrottledForTheWindow) {
  TempDatabase db;
  // With no record yet the upgrade is allowed, and record_attempt writes one row.
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600));
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.11.9").value_or(0), 1u);
  const auto now = system_clock::now();
  EXPECT_FALSE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now));
  // 3598 and 3602 seconds sit on either side of the 3600 bound, with room for the time between
  // recording and reading now.
  EXPECT_FALSE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now + 3598s));
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now + 3602s));
  // The throttle is per product and version pair: another version or another product is not held
  // back.
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.12.0", 3600, now));
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoUpdater", "5.11.9", 3600, now));

  // A newer version replaces the product's record: the old version is allowed again.
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.12.0").value_or(0), 1u);
  // Only one row per product is kept; the newer version replaced the older one.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM updates"), 1);
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now));
  EXPECT_FALSE(updates_db::can_attempt_update("KIVLumoAgent", "5.12.0", 3600, now));
}

TEST(UpdatesDbTest, WindowComparesFullDateTimes) {
  TempDatabase db;
  struct Case {
    const char* last_try;
    const char* now;
    std::uint64_t window;
    bool allowed;
  };
  // Allowed only when strictly more than the window has passed. 11:00:01 is 3601 s, so it passes,
  // while exactly 3600 s does not. Across midnight 40 s have passed, which is blocked under 3600
  // but allowed under 30. A window of 0 with equal times is blocked, and no span exceeds
  // UINT64_MAX.
  const Case cases[] = {
      {"2025-01-31 10:00:00", "2025-01-31 11:00:00", 3600, false},  // exactly at the bound
      {"2025-01-31 10:00:00", "2025-01-31 11:00:01", 3600, true},
      {"2025-01-31 09:00:00", "2025-01-31 10:30:00", 3600, true},   // same day, outside window
      {"2025-01-31 23:59:30", "2025-02-01 00:00:10", 3600, false},  // across midnight
      {"2025-01-31 23:59:30", "2025-02-01 00:00:10", 30, true},
      {"2025-01-31 10:00:00", "2025-01-31 10:00:00", 0, false},
      {"1980-01-01 00:00:00", "2025-01-31 10:00:00", UINT64_MAX, false},  // all of history
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.last_try) + " / " + c.now + " / " + std::to_string(c.window));
    // INSERT OR REPLACE rewrites the product's single row for each case.
    db.exec(std::string("INSERT OR REPLACE INTO updates (product, version, last_try) VALUES "
                        "('KIVLumoAgent', '5.11.9', '") +
            c.last_try + "')");
    EXPECT_EQ(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", c.window, at(c.now)),
              c.allowed);
  }
}

TEST(UpdatesDbTest, BrokenTableNeverBlocksAnUpgrade) {
  TempDatabase db;
  db.exec("DROP TABLE updates");
  CaptureLogger log;
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600));
  // value_or(0) turns both an error and a zero count into 0; either way nothing is logged and the
  // check above still allows the upgrade.
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.11.9").value_or(0), 0u);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace quarn::store::db
