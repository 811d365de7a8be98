#pragma once

// The failure of a store call: the one chained `Error` (message and causes) with the store's
// kind, which callers switch on, and SQLite's extended result code when SQLite reported it.

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quarn::store::db::db_pool {

enum class DbErrorKind {
  Sqlite,            // SQLite reported an error (sqlite_code() holds its extended code)
  Timeout,           // no connection could be had within the checkout bound
  PoisonedLock,      // an earlier checkout ended with an exception while holding the pool lock
  Conversion,        // a value could not be converted to or from its column
  MigrationTooHigh,  // the database's schema is newer than this program knows
  Encode,            // a record could not be turned into the text to store
};

// display() is the message followed by the causes, as for every Error; a DbError passes as a
// plain Error wherever one is expected (`fail(db_error)` in a function returning core::Result),
// keeping the chain and dropping the kind.
class DbError : public core::Error {
 public:
  DbError(DbErrorKind kind, std::string message, int sqlite_code = 0)
      : core::Error(std::move(message)), kind_(kind), sqlite_code_(sqlite_code) {}
  DbError(DbErrorKind kind, std::string message, core::Error cause)
      : core::Error(std::move(message), std::move(cause)), kind_(kind) {}

  DbErrorKind kind() const { return kind_; }
  int sqlite_code() const { return sqlite_code_; }

 private:
  DbErrorKind kind_;
  int sqlite_code_ = 0;
};

template <class T>
using DbResult = core::Result<T, DbError>;
using DbStatus = core::Result<void, DbError>;

// Beginning of the checkout time-out's display text.
inline constexpr std::string_view kTimeoutText = "timed out waiting for connection";
// Display text of a checkout after the pool lock was poisoned.
inline constexpr std::string_view kPoisonedText =
    "failed to acquire lock on db pool: poisoned lock: another task failed inside";

}  // namespace quarn::store::db::db_pool
