#include "store/db/updates_db.h"

#include "core/error.h"
#include "store/db/db_pool.h"
#include "store/db/queries.h"

namespace quarn::db::updates_db {

namespace {

// Seconds from 0001-01-01 to 1970-01-01: a window reaching further back covers every record.
constexpr std::int64_t kSecondsBeforeEpochToYear1 = 62135596800;

// The lower bound of the window as a time-column text.
std::string window_start(std::chrono::system_clock::time_point now, std::uint64_t window_seconds) {
  using namespace std::chrono;
  const std::int64_t now_s = floor<seconds>(now).time_since_epoch().count();
  if (window_seconds >= static_cast<std::uint64_t>(now_s + kSecondsBeforeEpochToYear1)) {
    return "0000-01-01 00:00:00";
  }
  const std::int64_t start_s = now_s - static_cast<std::int64_t>(window_seconds);
  return db_pool::format_timestamp(system_clock::time_point(seconds(start_s)));
}

Result<std::uint64_t> count_recent(std::string_view product, std::string_view version,
                                   std::uint64_t window_seconds,
                                   std::chrono::system_clock::time_point now) {
  // datetime() normalises the stored text, so both sides are date-times to the second.
  const std::string since = window_start(now, window_seconds);
  return queries::count(
      "SELECT COUNT(*) FROM updates WHERE product = ? AND version = ? AND datetime(last_try) >= ?",
      {product, version, since});
}

}  // namespace

bool can_attempt_update(std::string_view product, std::string_view version,
                        std::uint64_t window_seconds, std::chrono::system_clock::time_point now) {
  auto count = count_recent(product, version, window_seconds, now);
  return !count || *count == 0;
}

Result<std::uint64_t> record_attempt(std::string_view product, std::string_view version) {
  return queries::write(
      "INSERT OR REPLACE INTO updates (product, version, last_try) VALUES (?, ?, "
      "CURRENT_TIMESTAMP);",
      {product, version});
}

}  // namespace quarn::db::updates_db
