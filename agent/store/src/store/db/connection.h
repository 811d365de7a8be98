#pragma once

// A small RAII layer over the SQLite C API: a pooled connection, its prepared statements and its
// write transactions. Connections come from the pool (store/db/db_pool.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::store::db::db_pool {

class Connection;

namespace detail {
struct ConnectionHome;
struct RawConnection;
struct CachedStatement;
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
  // The same text without a copy: valid until the statement steps, resets or is dropped.
  DbResult<std::string_view> text_view(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;
  DbResult<std::int64_t> int64(int column) const;
  DbResult<std::uint64_t> uint64(int column) const;
  DbResult<std::int32_t> int32(int column) const;
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, detail::CachedStatement* cached)
      : stmt_(stmt), db_(db), cached_(cached) {}
  DbError error(std::string_view what, int rc) const;
  DbError column_error(int column, std::string_view wanted) const;
  void drop() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  detail::CachedStatement* cached_ = nullptr;  // the connection's entry; null: finalized at the end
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
  friend struct detail::ConnectionHome;
  Connection(std::shared_ptr<detail::ConnectionHome> home,
             std::unique_ptr<detail::RawConnection> raw);
  void release() noexcept;

  std::shared_ptr<detail::ConnectionHome> home_;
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

}  // namespace quarn::store::db::db_pool
