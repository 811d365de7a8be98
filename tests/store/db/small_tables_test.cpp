// telemetry_db, updates_db and event_config_db: the small tables.

#include <gtest/gtest.h>

#include "model/results/metric.h"
#include "store/db/db_pool.h"
#include "store/db/event_config_db.h"
#include "store/db/telemetry_db.h"
#include "store/db/updates_db.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::db {
namespace {

using command::MetricEvent;
using command::MetricKind;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using namespace std::chrono;
using namespace std::chrono_literals;

// Parses a stored timestamp text and drops any fraction of a second. The optional is dereferenced
// unchecked, so the text must parse.
sys_seconds at(const std::string& text) { return floor<seconds>(*db_pool::parse_timestamp(text)); }

// Casting 0 to 6 into MetricKind relies on this declaration order. Names must round-trip exactly,
// and a lower-case name is refused.
TEST(MetricKindTest, NamesInDeclarationOrder) {
  const char* names[] = {"Scan", "Socket", "Start", "Stats", "Task", "Migration", "SmartScan"};
  for (int i = 0; i < 7; ++i) {
    const auto kind = static_cast<MetricKind>(i);
    EXPECT_EQ(command::metric_kind_name(kind), names[i]);
    EXPECT_EQ(command::parse_metric_kind(names[i]), kind);
  }
  EXPECT_EQ(command::parse_metric_kind("stats"), std::nullopt);
  EXPECT_EQ(command::parse_metric_kind(""), std::nullopt);
}

TEST(TelemetryDbTest, InsertStoresNameAndValueWithTheCurrentTime) {
  TempDatabase db;
  // Floored to whole seconds so the check still holds if the stored stamp keeps no fraction of a
  // second.
  const auto before = floor<seconds>(system_clock::now());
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

  // Two seconds past now, so both rows just inserted fall before the instant. The result is
  // grouped by kind.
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
  // The instant is 700 ms past 10:00:05, yet the row stamped 10:00:05 is excluded. So rows are
  // compared against the instant cut to whole seconds, and only strictly earlier rows count.
  const auto instant = at("2025-01-31 10:00:05") + 700ms;

  auto got = telemetry_db::get_before(instant);
  ASSERT_TRUE(got) << got.error().display();
  // Unknown and empty metric names are read as Stats, and the row with a NULL value is left out.
  // Within a kind, rows come newest first: a at 10:00:00 precedes d at 23:59:59 of the day before.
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

  auto deleted = telemetry_db::delete_before(instant);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 6u);  // the NULL-value row is unreadable but old: deleted too
  // Only the rows at or after the cut second remain, and they are ordered by their time text.
  EXPECT_EQ(db.query("SELECT value FROM telemetry ORDER BY time"),
            (std::vector<std::vector<std::optional<std::string>>>{{"b"}, {"c"}}));
}

// With the table gone, insert has no result to return and only logs at Error level with the
// store's message. The read and the delete report failure instead.
TEST(TelemetryDbTest, FailuresAreLoggedOrReturned) {
  TempDatabase db;
  db.exec("DROP TABLE telemetry");
  CaptureLogger log;
  telemetry_db::insert(MetricKind::Task, "x");
  EXPECT_TRUE(log.contains(quarn::log::Level::Error,
                           "Failed to insert telemetry data: no such table: telemetry"));
  EXPECT_FALSE(telemetry_db::get_before(system_clock::now()));
  EXPECT_FALSE(telemetry_db::delete_before(system_clock::now()));
}

// Throttling is per product and version pair, and the window is in seconds. record_attempt answers
// with the number of rows it changed.
TEST(UpdatesDbTest, SameVersionIsThrottledForTheWindow) {
  TempDatabase db;
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600));
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.11.9").value_or(0), 1u);
  const auto now = system_clock::now();
  EXPECT_FALSE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now));
  EXPECT_FALSE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now + 3598s));
  // Probing 2 s either side of the 3600 s bound keeps the outcome independent of the time between
  // recording and reading now.
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600, now + 3602s));
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.12.0", 3600, now));
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoUpdater", "5.11.9", 3600, now));

  // A newer version replaces the product's record: the old version is allowed again.
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.12.0").value_or(0), 1u);
  // One row per product: the newer version overwrote the earlier record instead of adding a
  // second.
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
  // A try is allowed only when strictly more than the window has passed. Exactly 3600 s is refused
  // and 3601 s allowed. The 40 s that span midnight are refused for 3600 but allowed for 30, so
  // the whole date-time is compared, not the time of day.
  const Case cases[] = {
      {"2025-01-31 10:00:00", "2025-01-31 11:00:00", 3600, false},  // exactly at the bound
      {"2025-01-31 10:00:00", "2025-01-31 11:00:01", 3600, true},
      {"2025-01-31 09:00:00", "2025-01-31 10:30:00", 3600, true},   // same day, outside window
      {"2025-01-31 23:59:30", "2025-02-01 00:00:10", 3600, false},  // across midnight
      {"2025-01-31 23:59:30", "2025-02-01 00:00:10", 30, true},
      {"2025-01-31 10:00:00", "2025-01-31 10:00:00", 0, false},
      {"1980-01-01 00:00:00", "2025-01-31 10:00:00", UINT64_MAX, false},  // all of history
  };
  // Each case overwrites the single row's last try and then asks at a fixed now.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.last_try) + " / " + c.now + " / " + std::to_string(c.window));
    db.exec(std::string("INSERT OR REPLACE INTO updates (product, version, last_try) VALUES "
                        "('KIVLumoAgent', '5.11.9', '") +
            c.last_try + "')");
    EXPECT_EQ(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", c.window, at(c.now)),
              c.allowed);
  }
}

// A missing table counts as no record: the try is allowed, record_attempt reports zero rows, and
// neither call logs anything.
TEST(UpdatesDbTest, BrokenTableNeverBlocksAnUpgrade) {
  TempDatabase db;
  db.exec("DROP TABLE updates");
  CaptureLogger log;
  EXPECT_TRUE(updates_db::can_attempt_update("KIVLumoAgent", "5.11.9", 3600));
  EXPECT_EQ(updates_db::record_attempt("KIVLumoAgent", "5.11.9").value_or(0), 0u);
  EXPECT_TRUE(log.records().empty());
}

// get_all gives nullopt both for a missing table and for a table with no readable row, so callers
// cannot tell the two apart.
TEST(EventConfigDbTest, ReadsReadableRowsAndGivesNoneForMissingOrEmpty) {
  TempDatabase db;
  EXPECT_EQ(event_config_db::get_all(), std::nullopt);  // no table
  db.exec("CREATE TABLE events_config (name TEXT, query TEXT, code INTEGER, channel_path TEXT)");
  EXPECT_EQ(event_config_db::get_all(), std::nullopt);  // empty
  db.exec(
      "INSERT INTO events_config VALUES ('logons', '*[System[EventID=4624]]', 4624, 'Security');"
      "INSERT INTO events_config VALUES (NULL, 'q', 1, 'System');"
      "INSERT INTO events_config VALUES ('big', 'q', 5000000000, 'System');"
      "INSERT INTO events_config VALUES ('text code', 'q', 'abc', 'System');"
      "INSERT INTO events_config VALUES ('apps', '*', -7, 'Application');");
  // Rows with a NULL name, a code too large for the field, or a text code are skipped. A negative
  // code is kept, and order follows insertion.
  auto rows = event_config_db::get_all();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<event_config_db::EventConfig>{
                       {"logons", "*[System[EventID=4624]]", 4624, "Security"},
                       {"apps", "*", -7, "Application"}}));
  db.exec("DELETE FROM events_config WHERE name IN ('logons', 'apps')");
  EXPECT_EQ(event_config_db::get_all(), std::nullopt);  // nothing readable
}

}  // namespace
}  // namespace quarn::db
