// The event configuration table.

#include "store/db/event_config_db.h"

#include <gtest/gtest.h>

#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

using quarn::testing::TempDatabase;

// The test expects get_all to skip rows with a NULL name, a code too large to keep (5000000000) or
// a text code ('abc'), and to give nullopt instead of an empty vector when no row is left.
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
  auto rows = event_config_db::get_all();
  ASSERT_TRUE(rows);
  // Kept rows come back in insertion order: 'apps' follows 'logons' although three skipped rows
  // sit between them.
  EXPECT_EQ(*rows, (std::vector<event_config_db::EventConfig>{
                       {"logons", "*[System[EventID=4624]]", 4624, "Security"},
                       {"apps", "*", -7, "Application"}}));
  // Only the three unreadable rows remain, so a table that is not empty still reads as nullopt.
  db.exec("DELETE FROM events_config WHERE name IN ('logons', 'apps')");
  EXPECT_EQ(event_config_db::get_all(), std::nullopt);  // nothing readable
}

}  // namespace
}  // namespace quarn::store::db
