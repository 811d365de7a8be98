/*
 * Stores metric events in the telemetry table and reads or deletes those older than a given
 * instant. insert only logs a failure at ERROR, while get_before and delete_before return their
 * errors to the caller. Both of those bind the cut-off instant as the string from
 * db_pool::format_timestamp and let SQLite compare it with the time column.
 */
#include "store/db/telemetry_db.h"

#include "logger/logger.h"
#include "store/db/db_pool.h"

namespace quarn::store::db::telemetry_db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::telemetry_db";

using model::results::MetricEvent;
using model::results::MetricKind;

core::Status insert_row(MetricKind kind, const std::optional<std::string>& value) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt = conn->prepare("INSERT INTO telemetry (metric, value) VALUES (?, ?);");
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, model::results::metric_kind_name(kind)); !st)
    return core::fail(std::move(st).error());
  // A missing value is stored as an empty string, not as NULL.
  if (auto st = stmt->bind(2, std::string_view(value ? *value : std::string())); !st) {
    return core::fail(std::move(st).error());
  }
  auto changed = stmt->execute();
  if (!changed) return core::fail(std::move(changed).error());
  return {};
}

}  // namespace

void insert(MetricKind kind, const std::optional<std::string>& value) {
  auto st = insert_row(kind, value);
  if (!st) QLOG_ERROR("Failed to insert telemetry data: {}", st.error().display());
}

core::Result<std::map<MetricKind, std::vector<MetricEvent>>> get_before(
    std::chrono::system_clock::time_point instant) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt =
      conn->prepare("SELECT metric, value, time FROM telemetry WHERE time < ? ORDER BY time DESC;");
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, db_pool::format_timestamp(instant)); !st) {
    return core::fail(std::move(st).error());
  }
  std::map<MetricKind, std::vector<MetricEvent>> grouped;
  auto read = stmt->for_each_row([&] {
    auto metric = stmt->text(0);
    auto value = stmt->text(1);
    auto time = stmt->text(2);
    // A row whose metric, value or time cannot be read as text is skipped, and the loop goes on
    // with the next row.
    if (!metric || !value || !time) return true;
    MetricEvent event;
    // An unknown metric name falls back to MetricKind::Stats and an unparsable time to the clock's
    // epoch, so such rows are kept rather than dropped.
    event.metric = model::results::parse_metric_kind(*metric).value_or(MetricKind::Stats);
    event.value = std::move(*value);
    event.timestamp =
        db_pool::parse_timestamp(*time).value_or(std::chrono::system_clock::time_point{});
    // Events are grouped by kind, and within each group they stay newest first, as the ORDER BY
    // gives them.
    grouped[event.metric].push_back(std::move(event));
    return true;
  });
  if (!read) return core::fail(std::move(read).error());
  return grouped;
}

// Uses the same cut-off comparison as get_before, so with one instant it removes the rows
// get_before read, unless the table changed in between; gives the number of rows deleted.
core::Result<std::uint64_t> delete_before(std::chrono::system_clock::time_point instant) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt = conn->prepare("DELETE FROM telemetry WHERE time < ?;");
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, db_pool::format_timestamp(instant)); !st) {
    return core::fail(std::move(st).error());
  }
  auto deleted = stmt->execute();
  if (!deleted) return core::fail(std::move(deleted).error());
  return *deleted;
}

}  // namespace quarn::store::db::telemetry_db
