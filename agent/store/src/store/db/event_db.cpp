/*
 * Keeps the queued event bodies in the events table: inserts and counts go through the shared
 * query helpers, while get_events scans rows oldest first, keeps the readable ones and collects
 * the ids of unreadable ones, which it deletes once the read connection has been let go.
 */
#include "store/db/event_db.h"

#include "logger/logger.h"
#include "model/events/system_event.h"
#include "store/db/db_pool.h"
#include "store/db/queries.h"

namespace quarn::store::db::event_db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::event_db";
}  // namespace

core::Status insert(std::string_view event_body) {
  if (auto n = queries::write("INSERT INTO events (event_body) VALUES (?)", {event_body}); !n) {
    return core::fail(std::move(n).error());
  }
  return {};
}

core::Result<std::uint64_t> count() { return queries::count("SELECT COUNT(*) FROM events", {}); }

core::Result<std::vector<EventRow>> get_events(std::uint8_t limit) {
  std::vector<EventRow> rows;
  std::vector<std::uint64_t> bad;
  // Returns before any checkout, since for_each_row would read and keep one row before the size
  // test below could stop it.
  if (limit == 0) return rows;
  {
    auto conn = db_pool::read_connection();
    if (!conn) return core::fail(std::move(conn).error());
    // No LIMIT in the text: unreadable rows are passed over and the scan goes on until `limit`
    // readable ones are found (SQLite produces rows lazily).
    auto stmt = conn->prepare("SELECT ROWID, event_body FROM events ORDER BY ROWID");
    if (!stmt) return core::fail(std::move(stmt).error());
    auto read = stmt->for_each_row([&] {
      auto rowid = stmt->uint64(0);
      // A ROWID outside the unsigned range gives no id to delete, so the row is skipped and left
      // in place.
      if (!rowid) return true;
      auto body = stmt->text(1);
      if (!body) {
        QLOG_ERROR("Deleting unreadable event row {}: {}", *rowid, body.error().display());
        bad.push_back(*rowid);
        return true;
      }
      if (auto event = model::events::SystemEvent::deserialize(*body); !event) {
        QLOG_ERROR("Deleting unreadable event row {}: {}", *rowid, event.error().display());
        bad.push_back(*rowid);
        return true;
      }
      rows.push_back(EventRow{*rowid, std::move(*body)});
      // Stops the scan once `limit` rows are kept; for example, limit 3 with one bad row among the
      // first four reads four rows.
      return rows.size() < limit;
    });
    if (!read) return core::fail(std::move(read).error());
  }
  // Runs after the block has dropped the statement and its connection; a failed delete is only
  // logged, and the readable rows are still returned.
  if (!bad.empty()) {
    if (auto n = db_pool::delete_rowids(kTable, bad); !n) {
      QLOG_ERROR("Unable to delete unreadable event rows: {}", n.error().display());
    }
  }
  return rows;
}

core::Result<std::uint64_t> delete_events(const std::vector<std::uint64_t>& rowids) {
  auto n = db_pool::delete_rowids(kTable, rowids);
  if (!n) return core::fail(std::move(n).error());
  return *n;
}

}  // namespace quarn::store::db::event_db
