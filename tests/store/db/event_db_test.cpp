/*
 * Tests the events queue. insert appends the serialized SystemEvent text, get_events reads the
 * oldest rows up to a limit together with their rowids, delete_events removes rows by rowid and
 * count reports how many are queued. None of these functions takes a database handle: they act on
 * the database that each test's TempDatabase sets up. Failures come back as errors and are not
 * logged.
 */
#include "store/db/event_db.h"

#include <gtest/gtest.h>

#include <limits>

#include "model/events/system_event.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::event_db {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using Level = quarn::logger::Level;

// Builds a fixed event body in which only the id varies, so bodies can be compared as strings to
// check queue order.
std::string event_text(std::uint32_t id) {
  model::events::SystemEvent e;
  e.event_id = id;
  e.level = "Information";
  e.message = "An account was logged on";
  e.data = {{"TargetUserName", "alice"}};
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  e.user = "S-1-5-18";
  return e.serialize();
}

TEST(EventDbTest, QueueKeepsArrivalOrderAndDeletesOnlyTheGivenRows) {
  TempDatabase db;
  // value_or(99) makes a failed count fail the check instead of passing as zero.
  EXPECT_EQ(count().value_or(99), 0u);
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(insert(event_text(i)));
  EXPECT_EQ(count().value_or(0), 5u);

  auto first = get_events(3);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ((*first)[i].event_body, event_text(i + 1));
  // A limit of zero is an empty success, not an error.
  EXPECT_TRUE(get_events(0).value().empty());

  // Rows written after the read stay when the pushed ones are deleted.
  ASSERT_TRUE(insert(event_text(6)));
  // Event 6 arrives after the read. Deleting the three rowids that were read must leave it in
  // place, so deletion goes by id and not by "first N rows".
  std::vector<std::uint64_t> pushed;
  for (const auto& row : *first) pushed.push_back(row.rowid);
  EXPECT_EQ(delete_events(pushed).value_or(0), 3u);
  // An empty id list deletes nothing and still succeeds.
  EXPECT_EQ(delete_events({}).value_or(99), 0u);
  auto rest = get_events(255);
  ASSERT_TRUE(rest);
  std::vector<std::string> bodies;
  for (const auto& row : *rest) bodies.push_back(row.event_body);
  EXPECT_EQ(bodies, (std::vector<std::string>{event_text(4), event_text(5), event_text(6)}));

  // uint64 max cannot be a SQLite rowid, which is a signed 64-bit integer, so the call fails. The
  // count staying at 3 shows that nothing was deleted.
  const std::vector<std::uint64_t> huge = {std::numeric_limits<std::uint64_t>::max()};
  EXPECT_FALSE(delete_events(huge));
  EXPECT_EQ(count().value_or(0), 3u);
}

// Three unreadable bodies (NULL, partial JSON, an integer) sit ahead of two good ones. Asking for
// one row must delete all three, log each by its rowid and return event 7.
TEST(EventDbTest, UnreadableBodiesAreDeletedAndReplacedByReadableOnes) {
  TempDatabase db;
  db.exec(
      "INSERT INTO events (event_body) VALUES (NULL);"
      "INSERT INTO events (event_body) VALUES ('{\"eventId\":1}');"
      "INSERT INTO events (event_body) VALUES (42);");
  ASSERT_TRUE(insert(event_text(7)));
  ASSERT_TRUE(insert(event_text(8)));
  CaptureLogger log;
  auto rows = get_events(1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].event_body, event_text(7));
  for (const char* row : {"row 1:", "row 2:", "row 3:"}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(log.contains(Level::Error, std::string("Deleting unreadable event ") + row));
  }
  // Event 7 was only read, not deleted, so events 7 and 8 remain.
  EXPECT_EQ(count().value_or(0), 2u);
}

// With the events table dropped, every call returns its failure, and the empty capture shows that
// none of them logs it.
TEST(EventDbTest, FailuresAreReturned) {
  TempDatabase db;
  db.exec("DROP TABLE events");
  CaptureLogger log;
  EXPECT_FALSE(insert(event_text(1)));
  EXPECT_FALSE(count());
  EXPECT_FALSE(get_events(10));
  EXPECT_FALSE(delete_events({1}));
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace quarn::store::db::event_db
