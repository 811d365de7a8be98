/*
 * Reads and writes the key/value rows of the settings table, each function checking out one pooled
 * connection for a single statement. Every statement text is built by table_sql around kTable. set
 * and insert_if_absent differ only in their conflict clause and share execute_pair. get turns
 * every failure into an absent value, while the writers and read_all return the error.
 */
#include "store/db/settings_db.h"

#include "store/db/db_pool.h"

namespace quarn::store::db::settings_db {

namespace {

// For example, before "DELETE from " and after " WHERE key = ?;" give "DELETE from settings WHERE
// key = ?;".
std::string table_sql(std::string_view before, std::string_view after) {
  std::string sql(before);
  sql += kTable;
  sql += after;
  return sql;
}

core::Status execute_pair(std::string_view before, std::string_view key, std::string_view value) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(conn.error());
  auto stmt = conn->prepare(table_sql(before, " (key, value) VALUES (?, ?);"));
  if (!stmt) return core::fail(stmt.error());
  if (auto st = stmt->bind(1, key); !st) return core::fail(st.error());
  if (auto st = stmt->bind(2, value); !st) return core::fail(st.error());
  if (auto done = stmt->execute(); !done) return core::fail(done.error());
  return {};
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  auto conn = db_pool::read_connection();
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(table_sql("SELECT value FROM ", " WHERE key = ?;"));
  if (!stmt) return std::nullopt;
  if (!stmt->bind(1, key)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->text(0);
  // An empty stored text counts as unset, the same as a missing row.
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

core::Status set(std::string_view key, std::string_view value) {
  // On a key that already has a row, REPLACE removes it and inserts the new one, so the key ends
  // with exactly the given value.
  return execute_pair("INSERT OR REPLACE INTO ", key, value);
}

core::Status insert_if_absent(std::string_view key, std::string_view value) {
  return execute_pair("INSERT OR IGNORE INTO ", key, value);
}

core::Status remove(std::string_view key) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(conn.error());
  auto stmt = conn->prepare(table_sql("DELETE from ", " WHERE key = ?;"));
  if (!stmt) return core::fail(stmt.error());
  if (auto st = stmt->bind(1, key); !st) return core::fail(st.error());
  if (auto done = stmt->execute(); !done) return core::fail(done.error());
  return {};
}

core::Result<std::map<std::string, std::string>> read_all() {
  auto conn = db_pool::read_connection();
  if (!conn) return core::fail(conn.error());
  auto stmt = conn->prepare(table_sql("SELECT key, value FROM ", ""));
  if (!stmt) return core::fail(stmt.error());
  std::map<std::string, std::string> rows;
  auto read = stmt->for_each_row([&] {
    auto key = stmt->text(0);
    auto value = stmt->text(1);
    // A row whose key or value does not read as text is passed over, and the scan goes on.
    if (key && value) rows.insert_or_assign(std::move(*key), std::move(*value));
    return true;
  });
  if (!read) return core::fail(read.error());
  return rows;
}

}  // namespace quarn::store::db::settings_db
