#pragma once

// The agent database: one process-wide pool of SQLite connections to
// data_dir::database_file(). This header also brings what a table module uses with a checkout:
// the SQLite wrapper (store/db/connection.h), its errors (store/db/db_error.h), the schema
// (store/db/schema.h) and column values (store/db/columns.h).
//
// Every store operation is synchronous and short: it checks a connection out with
// `write_connection()` (inserts, updates, deletes) or `read_connection()` (selects), runs one
// statement or one small transaction on it and lets the `Connection` go, which hands it back to
// the pool. A connection is used by one thread at a time and never kept across calls.
//
// The file is kept in WAL journal mode with synchronous NORMAL: a committed transaction survives
// the process being killed at any instant; a power cut or an OS crash can take back the last
// transactions committed since the WAL was last synced (at a checkpoint), each one whole, and
// never corrupts the file.
//
// A table module looks like this (statement texts are constants, so each connection prepares one
// once and finds it again by its text):
//   auto conn = db_pool::write_connection();
//   if (!conn) return fail(conn.error());
//   auto stmt = conn->prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
//   if (!stmt) return fail(stmt.error());
//   if (auto st = stmt->bind(1, key); !st) return fail(st.error());
//   ...
//   auto changed = stmt->execute();

#include <chrono>
#include <cstddef>
#include <functional>

#include "store/db/columns.h"
#include "store/db/connection.h"
#include "store/db/db_error.h"
#include "store/db/schema.h"

namespace quarn::store::db::db_pool {

// Checks a connection out for a statement that writes. Waits for the pool's lock held exclusively
// (other checkouts wait meanwhile) and then for a free connection, at most the checkout bound
// (30 s) in all. Blocks. Errors: Timeout ("timed out waiting for connection..."), PoisonedLock.
// The first checkout of the process creates the pool; when that fails the process ends with the
// fatal error "Unable to start sqlite pool: " + the reason, and so does every later checkout.
DbResult<Connection> write_connection();
// The same for reads; read checkouts share the lock and wait only for a write checkout.
DbResult<Connection> read_connection();

// ---- pool settings (changed only by tests) ----

// Connections older than `max_lifetime` are closed and replaced when they are next checked out or
// handed back; with every connection kept open there is no idle time-out to apply.
struct PoolOptions {
  std::size_t max_size = 10;
  std::chrono::milliseconds checkout_timeout{30000};
  std::chrono::milliseconds max_lifetime{1800 * 1000};
  int busy_timeout_ms = 5000;
  // Runs during each checkout while the pool lock is held; an exception escaping it poisons the
  // lock as a crash inside a checkout would. Tests only.
  std::function<void()> on_checkout;
};

namespace testing {
// Drops the process's pool (connections still checked out stay valid and are closed when they
// are let go) and makes the next checkout build a new one with `options`, for the database file
// data_dir names at that moment. Also forgets an earlier failure to build the pool.
void reset_pool(PoolOptions options = {});
// Connections currently open (idle and checked out) in the process's pool; 0 when there is none.
std::size_t open_connections();
}  // namespace testing

}  // namespace quarn::store::db::db_pool
