// The telemetry table: metric rows stored with their time, read and deleted by the second.

#include "store/db/telemetry_db.h"

#include <gtest/gtest.h>

#include "model/results/metric.h"
#include "store/db/db_pool.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

using model::results::MetricEvent;
using model::results::MetricKind;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using namespace std::chrono;
using namespace std::chrono_literals;

// Parses text in the stored timestamp format and floors it to whole seconds; the dereference
// assumes the text parses.
sys_seconds at(const std::string& text) { return floor<seconds>(*db_pool::parse_timestamp(text)); }

TEST(TelemetryDbTest, InsertStoresNameAndValueWithTheCurrentTime) {
  TempDatabase db;
  const auto before = floor<seconds>(system_clock::now());
  // With no value given, an empty string is stored, never NULL.
  telemetry_db::insert(MetricKind::Start);
  telemetry_db::insert(MetricKind::Socket, "attempt");
  const auto rows = db.query("SELECT metric, value, time FROM telemetry ORDER BY ROWID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "Start");
  EXPECT_EQ(rows[0][1], "");  // never NULL
  EXPECT_EQ(rows[1][1], "attempt");
  const auto stamped = db_pool::parse_timestamp(*rows[0][2]);
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, system_clock::now());

  // Reading up to two seconds ahead covers both rows just stamped with the current time.
  auto all = telemetry_db::get_before(system_clock::now() + 2s);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(MetricKind::Start).at(0).value, "");
}

TEST(TelemetryDbTest, ReadAndDeleteTakeWholeSecondsBeforeTheInstant) {
  TempDatabase db;
  db.exec(
      "INSERT INTO telemetry (metric, value, time) VALUES ('Socket', 'a', '2025-01-31 10:00:00');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Socket', 'b', '2025-01-31 10:00:05');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Stats', 'c', '2025-01-31 10:00:09');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Socket', 'd', '2025-01-30 23:59:59');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Unknown', 'e', '2025-01-30 08:00:00');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('', 'f', '2025-01-30 07:00:00');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Task', 'g', '1999-13-45 00:00:00');"
      "INSERT INTO telemetry (metric, value, time) VALUES ('Task', NULL, '2025-01-30 06:00:00');");
  // The instant is 10:00:05.700. Row b at 10:00:05 is excluded and a at 10:00:00 is included, so
  // only rows from seconds strictly before the instant's second count.
  const auto instant = at("2025-01-31 10:00:05") + 700ms;

  auto got = telemetry_db::get_before(instant);
  ASSERT_TRUE(got) << got.error().display();
  // The expected map shows that the metric names 'Unknown' and '' read as Stats, and that the
  // NULL-value row is absent.
  std::map<MetricKind, std::vector<MetricEvent>> expected = {
      {MetricKind::Socket,
       {{MetricKind::Socket, "a", at("2025-01-31 10:00:00")},
        {MetricKind::Socket, "d", at("2025-01-30 23:59:59")}}},
      {MetricKind::Stats,
       {{MetricKind::Stats, "e", at("2025-01-30 08:00:00")},
        {MetricKind::Stats, "f", at("2025-01-30 07:00:00")}}},
      // A time that is no valid date-time reads as the epoch.
      {MetricKind::Task, {{MetricKind::Task, "g", system_clock::time_point{}}}},
  };
  EXPECT_EQ(*got, expected);

  // Removes a, d, e, f, g and the NULL-value row, leaving b and c.
  auto deleted = telemetry_db::delete_before(instant);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 6u);  // the NULL-value row is unreadable but old: deleted too
  EXPECT_EQ(db.query("SELECT value FROM telemetry ORDER BY time"),
            (std::vector<std::vector<std::optional<std::string>>>{{"b"}, {"c"}}));
}

TEST(TelemetryDbTest, FailuresAreLoggedOrReturned) {
  TempDatabase db;
  db.exec("DROP TABLE telemetry");
  CaptureLogger log;
  // insert returns nothing and logs its failure; get_before and delete_before return theirs
  // without logging.
  telemetry_db::insert(MetricKind::Task, "x");
  EXPECT_TRUE(log.contains(quarn::logger::Level::Error,
                           "Failed to insert telemetry data: no such table: telemetry"));
  EXPECT_FALSE(telemetry_db::get_before(system_clock::now()));
  EXPECT_FALSE(telemetry_db::delete_before(system_clock::now()));
}

}  // namespace
}  // namespace quarn::store::db
