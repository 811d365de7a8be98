/*
 * Converts values that pass between C++ and SQLite columns. Row id lists are bound as one JSON
 * array text and expanded by json_each inside the statement, and timestamps go to and from the
 * fixed text form SQLite itself writes. delete_rowids builds the list before taking a write
 * connection, so an out-of-range id fails without touching the database.
 */
#include "store/db/columns.h"

#include <fmt/format.h>

#include <limits>

#include "store/db/db_pool.h"

namespace quarn::store::db::db_pool {

// ---------------------------------------------------------------------------------------------
// Row id lists

DbResult<std::string> rowid_list(std::span<const std::uint64_t> rowids) {
  std::string out = "[";
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    // SQLite row ids are signed 64-bit, so the largest allowed value is 9223372036854775807;
    // anything above it is refused rather than written out.
    if (rowids[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::fail(
          DbError(DbErrorKind::Conversion,
                  fmt::format("row id {} is out of the signed 64-bit range", rowids[i])));
    }
    // For ids {5, 12} the text is "[5,12]"; an empty span gives "[]", which matches no row, so the
    // delete reports 0.
    if (i != 0) out += ',';
    out += std::to_string(rowids[i]);
  }
  out += ']';
  return out;
}

DbResult<std::uint64_t> delete_rowids(std::string_view table,
                                      std::span<const std::uint64_t> rowids) {
  auto list = rowid_list(rowids);
  if (!list) return core::fail(std::move(list).error());
  auto conn = write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  // The table name is put into the text by format; only the ids travel as a bound parameter.
  auto stmt = conn->prepare(
      fmt::format("DELETE FROM {} WHERE ROWID IN (SELECT value FROM json_each(?))", table));
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, std::string_view(*list)); !st)
    return core::fail(std::move(st).error());
  return stmt->execute();
}

// ---------------------------------------------------------------------------------------------
// Time columns

std::string format_timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(instant);
  // Flooring to days and subtracting gives the time within the day even before 1970, where
  // truncating division would round toward zero and give a negative time of day.
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // "YYYY-MM-DD HH:MM:SS": digits everywhere but the separators.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // The shape check lets through impossible values; ymd.ok() refuses a day 31 in a 30-day month,
  // and the bounds refuse hour 24 and a leap second 60.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // Read as UTC like format_timestamp writes it, so a formatted instant parses back to itself with
  // its fraction of a second dropped.
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(m) +
                                                 seconds(s));
}

}  // namespace quarn::store::db::db_pool
