#include "store/db/notify_db.h"

#include <algorithm>

#include "logger/logger.h"
#include "store/db/db_pool.h"

namespace quarn::store::db::notify_db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::notify_db";

using db_pool::Connection;
using db_pool::DbError;
using db_pool::DbErrorKind;
using db_pool::DbStatus;
using model::results::TaskResult;

// One statement on one row id.
DbStatus run_on_row(std::string_view sql, std::uint64_t rowid) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = stmt->bind_u64(1, rowid); !st) return st;
  if (auto n = stmt->execute(); !n) return core::fail(std::move(n).error());
  return {};
}

struct BadRow {
  std::uint64_t rowid;
  std::string reason;
};

// Removes rows whose body can never be read, so they stop taking the place of readable ones.
void delete_unreadable(const std::vector<BadRow>& bad) {
  if (bad.empty()) return;
  std::vector<std::uint64_t> ids;
  for (const BadRow& b : bad) {
    QLOG_ERROR("Deleting unreadable task notification row {}: {}", b.rowid, b.reason);
    ids.push_back(b.rowid);
  }
  if (auto n = db_pool::delete_rowids(kTable, ids); !n) {
    QLOG_ERROR("Unable to delete unreadable task notification rows: {}", n.error().display());
  }
}

}  // namespace

core::Result<std::vector<NotificationRow>> get_notifications(std::uint16_t limit) {
  std::vector<NotificationRow> rows;
  std::vector<BadRow> bad;
  if (limit == 0) return rows;
  // Room for a usual batch up front, so the rows read are not moved as the list grows.
  rows.reserve(std::min<std::size_t>(limit, 128));
  {
    auto conn = db_pool::read_connection();
    if (!conn) return core::fail(std::move(conn).error());
    // No LIMIT in the text: unreadable rows are passed over and the scan goes on until `limit`
    // readable ones are found (SQLite produces rows lazily, so this reads no further than that).
    auto stmt = conn->prepare(
        "SELECT n.ROWID, n.result_body, n.attempts FROM notifications AS n ORDER BY n.ROWID");
    if (!stmt) return core::fail(std::move(stmt).error());
    auto read = stmt->for_each_row([&] {
      auto rowid = stmt->uint64(0);
      if (!rowid) return true;
      auto attempts = stmt->int64(2);
      if (!attempts) return true;  // not a number: skipped, as the schema makes it impossible
      auto body = stmt->text_view(1);
      if (!body) {
        bad.push_back({*rowid, body.error().display()});
        return true;
      }
      auto result = TaskResult::deserialize(*body);
      if (!result) {
        bad.push_back({*rowid, result.error().display()});
        return true;
      }
      rows.emplace_back(*rowid, std::move(*result),
                        static_cast<std::uint8_t>(std::clamp<std::int64_t>(*attempts, 0, 255)));
      return rows.size() < limit;
    });
    if (!read) return core::fail(std::move(read).error());
  }
  delete_unreadable(bad);
  return rows;
}

void delete_row(std::uint64_t rowid) {
  auto st = run_on_row("DELETE FROM notifications WHERE ROWID = (?)", rowid);
  if (!st) QLOG_ERROR("Failed deleting tasks: {}", st.error().display());
}

void update_attempts(std::uint64_t rowid) {
  auto st = run_on_row(
      "UPDATE notifications SET attempts = MIN(255, attempts + 1) WHERE ROWID = (?)", rowid);
  if (!st) {
    QLOG_ERROR("Unexpected error in update_attempts task notifications. Error: {}",
               st.error().display());
  }
}

core::Status purge() {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto st = conn->exec_batch("DELETE from notifications;");
  if (!st) return core::fail(std::move(st).error());
  return {};
}

}  // namespace quarn::store::db::notify_db
