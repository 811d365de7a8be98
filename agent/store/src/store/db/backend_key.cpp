/*
 * Reads one settings value straight from the agent database file with a read-only SQLite
 * connection of its own, apart from the connection pool, and registers that reader with the
 * signing code. stored_setting opens, prepares, binds and steps, and the two deleters close the
 * statement and the handle on every return path; hand_down passes its address to net::sigv4.
 */
#include "store/db/backend_key.h"

#include <sqlite3.h>

#include <memory>

#include "core/data_dir.h"
#include "net/dorvale_public_key.h"
#include "store/db/settings_db.h"

namespace quarn::store::db::backend_key {

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

}  // namespace

std::optional<std::string> stored_setting(std::string_view key) {
  const std::string path = core::data_dir::database_file().string();
  sqlite3* raw = nullptr;
  // Read-only and nothing else: the file must exist already and is never created here.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before the rc check because sqlite3_open_v2 can hand back a handle even when it fails,
  // and that handle still has to be closed.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), 5000);

  const std::string sql =
      "SELECT value FROM " + std::string(settings_db::kTable) + " WHERE key = ?";
  sqlite3_stmt* st_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st_raw, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(st_raw);
  if (sqlite3_bind_text(st.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  // A NULL, integer, real or blob value counts as no setting rather than being converted to text.
  if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
  const int len = sqlite3_column_bytes(st.get(), 0);
  // The length comes from sqlite3_column_bytes, not a NUL search, so a value with an embedded NUL
  // is kept whole; an empty text may come back as a null pointer, hence the fallback.
  std::string value(text != nullptr ? text : "", static_cast<std::size_t>(len));
  // A second row for the same key makes the result none instead of picking one of them.
  if (sqlite3_step(st.get()) != SQLITE_DONE) return std::nullopt;
  return value;
}

// Only the function's address is handed over; nothing is read until the signing code calls it.
void hand_down() { net::sigv4::set_key_setting_source(&stored_setting); }

}  // namespace quarn::store::db::backend_key
