#pragma once

// The agent database: one process-wide pool of SQLite connections to
// data_dir::database_file(), a small RAII layer over the SQLite C API for the table modules, and
// the schema migrations.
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
// A table module looks like this:
//   auto conn = db_pool::write_connection();
//   if (!conn) return fail(conn.error());
//   auto stmt = conn->prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
//   if (!stmt) return fail(stmt.error());
//   if (auto st = stmt->bind(1, key); !st) return fail(st.error());
//   ...
//   auto changed = stmt->execute();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::db::db_pool {

enum class DbErrorKind {
  Sqlite,            // SQLite reported an error (sqlite_code() holds its extended code)
  Timeout,           // no connection could be had within the checkout bound
  PoisonedLock,      // an earlier checkout ended with an exception while holding the pool lock
  Conversion,        // a value could not be converted to or from its column
  MigrationTooHigh,  // the database's schema is newer than this program knows
  Encode,            // a record could not be turned into the text to store
};

// A failure of the store. display() is the message followed by the cause, if any.
class DbError {
 public:
  DbError(DbErrorKind kind, std::string message, int sqlite_code = 0)
      : kind_(kind), message_(std::move(message)), sqlite_code_(sqlite_code) {}
  DbError(DbErrorKind kind, std::string message, Error cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  DbErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int sqlite_code() const { return sqlite_code_; }
  std::string display() const;
  // The same failure as a plain chained error, so `fail(db_error)` works in functions returning
  // quarn::Result.
  Error to_error() const;
  operator Error() const { return to_error(); }

 private:
  DbErrorKind kind_;
  std::string message_;
  int sqlite_code_ = 0;
  std::optional<Error> cause_;
};

template <class T>
using DbResult = Result<T, DbError>;
using DbStatus = Result<void, DbError>;

// Display text of the migration runner's refusal of a newer database.
inline constexpr std::string_view kTooHighText =
    "Attempt to migrate a database with a migration number that is too high";
// Beginning of the checkout time-out's display text.
inline constexpr std::string_view kTimeoutText = "timed out waiting for connection";
// Display text of a checkout after the pool lock was poisoned.
inline constexpr std::string_view kPoisonedText =
    "failed to acquire lock on db pool: poisoned lock: another task failed inside";

class Connection;

namespace detail {
struct DbPool;
struct RawConnection;
}  // namespace detail

// One prepared statement, taken from its connection's statement cache when the same text was
// prepared before, and handed back (reset, bindings cleared) when dropped. It must be dropped
// before the Connection it came from. Parameter indexes start at 1, column indexes at 0, as in
// SQLite.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbStatus bind(int index, std::string_view text);
  DbStatus bind(int index, std::int64_t value);
  // Refuses values above the signed 64-bit range with a Conversion error.
  DbStatus bind_u64(int index, std::uint64_t value);
  DbStatus bind_null(int index);
  DbStatus bind_optional(int index, const std::optional<std::string>& text);

  // Runs one step: true when a row is ready to read, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end and gives the number of rows changed (sqlite3_changes).
  DbResult<std::uint64_t> execute();
  // Steps through the result rows, calling `on_row` while a row is ready to read, until the rows
  // end or `on_row` returns false. An error on the first step (the query could not run) is
  // returned; a later one ends the rows early as success, so the rows already read are kept.
  DbStatus for_each_row(const std::function<bool()>& on_row);
  // Makes the statement ready to run again; bindings are kept.
  DbStatus reset();

  // Column readers for the current row. A NULL or a value of another storage class is a
  // Conversion error naming the column, as is an integer outside the asked range.
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;
  DbResult<std::int64_t> int64(int column) const;
  DbResult<std::uint64_t> uint64(int column) const;
  DbResult<std::int32_t> int32(int column) const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, detail::RawConnection* owner, std::string key)
      : stmt_(stmt), db_(db), owner_(owner), key_(std::move(key)) {}
  DbError error(std::string_view what, int rc) const;
  DbError column_error(int column, std::string_view wanted) const;
  void drop() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  detail::RawConnection* owner_ = nullptr;  // the cache to return to
  std::string key_;                         // the statement's text
};

class Transaction;

// One connection checked out of the pool; handed back when dropped. A connection handed back
// inside an open transaction is rolled back first.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  DbResult<Statement> prepare(std::string_view sql);
  // Runs a text of one or more statements separated by ";" (sqlite3_exec); rows are discarded.
  DbStatus exec_batch(const std::string& sql);
  // Begins a write transaction (BEGIN IMMEDIATE: the write lock is taken at once, waiting up to the
  // busy time-out, so a transaction never fails half-way because another writer got in first).
  DbResult<Transaction> begin();
  // Rows changed by the most recent statement on this connection.
  std::uint64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const;

 private:
  friend struct detail::DbPool;
  Connection(std::shared_ptr<detail::DbPool> pool, std::unique_ptr<detail::RawConnection> raw);
  void release() noexcept;

  std::shared_ptr<detail::DbPool> pool_;
  std::unique_ptr<detail::RawConnection> raw_;
};

// An open write transaction; rolled back when dropped without commit(). It refers to its
// Connection, which must stay in place (not moved or dropped) until the transaction has ended.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbStatus commit();
  // Explicit roll-back; also what the destructor does.
  void rollback() noexcept;

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Checks a connection out for a statement that writes. Waits for the pool's lock held exclusively
// (other checkouts wait meanwhile) and then for a free connection, at most the checkout bound
// (30 s) in all. Blocks. Errors: Timeout ("timed out waiting for connection..."), PoisonedLock.
// The first checkout of the process creates the pool; when that fails the process ends with the
// fatal error "Unable to start sqlite pool: " + the reason, and so does every later checkout.
DbResult<Connection> write_connection();
// The same for reads; read checkouts share the lock and wait only for a write checkout.
DbResult<Connection> read_connection();

// ---- row id lists ----

// A list of row ids as one parameter: the JSON array text to bind into
// "... WHERE ROWID IN (SELECT value FROM json_each(?))", so ids never enter the statement text.
// Ids above the signed 64-bit range (which no row can have) are a Conversion error.
DbResult<std::string> rowid_list(std::span<const std::uint64_t> rowids);

// Deletes the rows of `table` (a table module's own name, never outside text) with these ids in
// one statement on a write checkout; gives how many were deleted. Blocks. Errors: rowid_list's
// (before the checkout), the checkout's, the statement's.
DbResult<std::uint64_t> delete_rowids(std::string_view table,
                                      std::span<const std::uint64_t> rowids);

// ---- time columns ----

// The UTC instant as SQLite's CURRENT_TIMESTAMP writes it, "%Y-%m-%d %H:%M:%S" (fractions of a
// second dropped), so that text order equals time order.
std::string format_timestamp(std::chrono::system_clock::time_point instant);
// Reads a time column written in that form (exactly "YYYY-MM-DD HH:MM:SS", a valid date and
// time); none for any other text.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

// ---- schema ----

// The ten schema steps, in order; step N brings the database to version N.
std::span<const std::string_view> migrations();
inline constexpr int kLatestVersion = 10;

// Brings the database on `conn` to the last version of `steps`, reading and writing the version in
// "PRAGMA user_version". All pending steps run in one transaction with the version update; any
// failing statement rolls everything back. A database at a version above the number of steps is
// left alone with the MigrationTooHigh error (display text kTooHighText). Blocks.
DbStatus apply_migrations(Connection& conn, std::span<const std::string_view> steps = migrations());

// "PRAGMA user_version" of the database on `conn`.
DbResult<int> user_version(Connection& conn);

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

}  // namespace quarn::db::db_pool
