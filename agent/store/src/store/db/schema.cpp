#include "store/db/schema.h"

#include <fmt/format.h>

#include <array>
#include <string>

namespace quarn::store::db::db_pool {

namespace {

// The ten schema steps. Steps 1 and 2 keep the line breaks and indentation they were first
// shipped with; SQLite ignores them.
constexpr std::array<std::string_view, kLatestVersion> kMigrations = {
    "\n        CREATE TABLE IF NOT EXISTS events (event_body TEXT);\n"
    "        CREATE TABLE IF NOT EXISTS notifications (result_body TEXT);\n"
    "        CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);\n        ",
    "\n        CREATE TABLE task_track (id TEXT PRIMARY KEY, is_async INTEGER NOT NULL, status "
    "TEXT "
    "DEFAULT 'Queued', step INTEGER DEFAULT 0, attempts INTEGER DEFAULT 0, last_changed TIMESTAMP "
    "DEFAULT CURRENT_TIMESTAMP);\n"
    "        ALTER TABLE notifications ADD COLUMN task_id TEXT NOT NULL default 'migration';\n"
    "        ",
    "DELETE FROM settings WHERE key='since_task_id'",
    "ALTER TABLE task_track ADD COLUMN type TEXT NOT NULL default 'Install'",
    "ALTER TABLE notifications ADD COLUMN attempts INTEGER NOT NULL default 0",
    "SELECT 1 = 1",
    "CREATE TABLE IF NOT EXISTS updates (product TEXT PRIMARY KEY, version TEXT, last_try "
    "TIMESTAMP "
    "DEFAULT CURRENT_TIMESTAMP);",
    "CREATE TABLE IF NOT EXISTS telemetry (metric TEXT, value TEXT, time TIMESTAMP DEFAULT "
    "CURRENT_TIMESTAMP);",
    "CREATE TABLE IF NOT EXISTS smart_scans (id PRIMARY KEY, scan_definition TEXT, timestamp "
    "TIMESTAMP DEFAULT CURRENT_TIMESTAMP);",
    "ALTER TABLE task_track ADD COLUMN last_executed_step TEXT",
};

}  // namespace

// The span views the static array, so it stays valid for the whole run; its length is
// kLatestVersion because the array is sized by it.
std::span<const std::string_view> migrations() { return kMigrations; }

DbResult<int> user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return core::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return core::fail(std::move(row).error());
  if (!*row) return core::fail(DbError(DbErrorKind::Sqlite, "PRAGMA user_version gave no row"));
  auto v = stmt->int32(0);
  if (!v) return core::fail(std::move(v).error());
  return *v;
}

DbStatus apply_migrations(Connection& conn, std::span<const std::string_view> steps) {
  // The target version is the number of steps: with the ten shipped steps, a database at version 7
  // runs the steps at indexes 7, 8 and 9 and ends at 10.
  const int latest = static_cast<int>(steps.size());
  auto check = [&](int version) -> DbResult<bool> {
    if (version < 0) {
      return core::fail(DbError(DbErrorKind::Conversion,
                                fmt::format("Invalid schema version {} in the database", version)));
    }
    // A version above the step count comes from a newer schema; it is refused before any write, so
    // the database is left untouched.
    if (version > latest)
      return core::fail(DbError(DbErrorKind::MigrationTooHigh, std::string(kTooHighText)));
    return version < latest;
  };

  auto version = user_version(conn);
  if (!version) return core::fail(std::move(version).error());
  auto pending = check(*version);
  if (!pending) return core::fail(std::move(pending).error());
  if (!*pending) return {};

  auto tx = conn.begin();
  if (!tx) return core::fail(std::move(tx).error());
  // Read again under the write lock: another process may have migrated meanwhile.
  version = user_version(conn);
  if (!version) return core::fail(std::move(version).error());
  pending = check(*version);
  if (!pending) return core::fail(std::move(pending).error());
  // Another process finished the migration between the two reads; the transaction has changed
  // nothing and is simply committed.
  if (!*pending) return tx->commit();

  for (int step = *version; step < latest; ++step) {
    // The step at index i brings the database to version i + 1. A failure returns without commit,
    // and the header states that this rolls back every step already run in the transaction.
    auto st = conn.exec_batch(std::string(steps[static_cast<std::size_t>(step)]));
    if (!st) {
      return core::fail(DbError(DbErrorKind::Sqlite,
                                fmt::format("Migration step {} failed", step + 1),
                                std::move(st).error()));
    }
  }
  // A PRAGMA takes no parameters; the version is our own number.
  if (auto st = conn.exec_batch(fmt::format("PRAGMA user_version = {}", latest)); !st) {
    return st;
  }
  return tx->commit();
}

}  // namespace quarn::store::db::db_pool
