/*
 * Wraps raw SQLite handles in move-only objects that return typed results instead of codes. A
 * RawConnection owns one database handle and a cache of prepared statements keyed by their SQL
 * text, fronted by a small address-keyed table of recent lookups; a Connection borrows a
 * RawConnection from its home and puts it back when destroyed. Statements prepared through a
 * Connection come from that cache when free and go back to it, reset and unbound, when the
 * Statement is dropped; others are finalised. A Transaction holds a pointer to its Connection and
 * rolls back when destroyed unless commit succeeded.
 */
#include "store/db/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <new>

#include "store/db/raw_connection.h"

namespace quarn::db::db_pool {

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: each
// connection is used by one thread at a time, so SQLite's own per-connection mutex is not needed.
// SQLITE_OPEN_NOFOLLOW: a link planted in the database's place is refused, never followed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
// Pins the combined flag value so that any change to the set above has to be made deliberately
// here as well.
static_assert(kOpenFlags == 0x01008046);

DbError sqlite_error(sqlite3* db, int rc) {
  // With a handle, the connection's own message and extended code are used; without one, as when
  // opening fails before a handle exists, only the generic text for rc.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return DbError(DbErrorKind::Sqlite, fmt::format("{} (code {})", msg, code), code);
}

// Names the storage class for conversion messages; any value not listed, SQLITE_NULL included,
// reads as Null.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Whether [p, end) holds nothing but blanks and semicolons (the text may stop at a NUL first).
bool only_blanks(const char* p, const char* end) {
  // A null tail counts as blanks; "SELECT 1; " leaves "; " and passes, while "SELECT 1; SELECT 2"
  // stops at the S and fails.
  for (; p != nullptr && p < end && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), cached_(other.cached_) {
  // The source keeps db_ but no statement or cache entry, so its later drop does nothing.
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // This object's own statement is released first so it is neither leaked nor left marked in use
    // in the cache.
    drop();
    stmt_ = other.stmt_;
    db_ = other.db_;
    cached_ = other.cached_;
    other.stmt_ = nullptr;
    other.cached_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { drop(); }

DbError Statement::error(std::string_view what, int rc) const {
  DbError e = sqlite_error(db_, rc);
  // An empty prefix keeps the plain SQLite error; otherwise the prefix goes before its message and
  // the SQLite code is kept.
  if (what.empty()) return e;
  return DbError(DbErrorKind::Sqlite, std::string(what) + ": " + e.message(), e.sqlite_code());
}

DbError Statement::column_error(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return DbError(DbErrorKind::Conversion,
                 fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                             storage_class_name(sqlite3_column_type(stmt_, column)), column,
                             name != nullptr ? name : "?", wanted));
}

DbStatus Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away right after the
  // bind; the 64-bit call takes the size without narrowing it.
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(error("", rc));
  return {};
}

DbStatus Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return fail(error("", rc));
  return {};
}

DbStatus Statement::bind_u64(int index, std::uint64_t value) {
  // A value above the signed range would turn negative in the cast, so 2^63 would be stored as its
  // negative; it is refused instead.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(DbError(DbErrorKind::Conversion,
                        fmt::format("integer {} is out of the signed 64-bit range", value)));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

DbStatus Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(error("", rc));
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error("", rc));
}

DbResult<std::uint64_t> Statement::execute() {
  // Steps until DONE and discards any rows, so a statement that returns rows still runs to its end
  // before the count is taken.
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
  }
  // sqlite3_changes64 reports the rows changed by the most recent INSERT, UPDATE or DELETE on this
  // handle; for other statements it still holds the earlier count.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

DbStatus Statement::for_each_row(const std::function<bool()>& on_row) {
  for (bool first = true;; first = false) {
    auto more = step();
    if (!more) {
      if (first) return fail(std::move(more).error());
      return {};
    }
    // A DONE step or on_row returning false ends the walk with success; the current row is the one
    // the column readers see inside on_row.
    if (!*more || !on_row()) return {};
  }
}

DbStatus Statement::reset() {
  // sqlite3_reset returns the error of the last failed step, so such an error is reported here a
  // second time.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(error("", rc));
  return {};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DbResult<std::string> Statement::text(int column) const {
  // Copies the bytes, so the result stays valid after the next step or reset, unlike the view
  // text_view gives.
  auto view = text_view(column);
  if (!view) return fail(std::move(view).error());
  return std::string(*view);
}

DbResult<std::string_view> Statement::text_view(int column) const {
  // No conversion: a column stored as an integer, real or blob is a Conversion error, not read as
  // its text form.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_error(column, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite may give a null pointer for an empty text; that becomes an empty view rather than an
  // error.
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL gives none; any other class but text is still an error from text.
  if (is_null(column)) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return fail(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

DbResult<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return fail(column_error(column, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::uint64_t> Statement::uint64(int column) const {
  auto v = int64(column);
  if (!v) return fail(std::move(v).error());
  // A stored -1 is refused rather than read as 2^64 - 1.
  if (*v < 0) {
    return fail(DbError(DbErrorKind::Conversion,
                        fmt::format("Integer {} out of range at index {}", *v, column)));
  }
  return static_cast<std::uint64_t>(*v);
}

DbResult<std::int32_t> Statement::int32(int column) const {
  auto v = int64(column);
  if (!v) return fail(std::move(v).error());
  if (*v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return fail(DbError(DbErrorKind::Conversion,
                        fmt::format("Integer {} out of range at index {}", *v, column)));
  }
  return static_cast<std::int32_t>(*v);
}

void Statement::drop() noexcept {
  if (stmt_ == nullptr) return;
  // A cached statement goes back to the cache still prepared; one the cache did not keep is
  // finalised here.
  if (cached_ != nullptr) {
    detail::RawConnection::give_back(*cached_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The raw connection

namespace detail {

RawConnection::~RawConnection() {
  // Cached statements are finalised before the handle is closed; with statements still open,
  // sqlite3_close_v2 would only defer the close until they were.
  for (auto& [text, entry] : cache) sqlite3_finalize(entry.stmt);
  if (db != nullptr) sqlite3_close_v2(db);
}

std::size_t RawConnection::recent_index(std::string_view text) {
  // Fibonacci hashing: the high bits of the product spread nearby addresses over the slots.
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text.data())) ^
                   (static_cast<std::uint64_t>(text.size()) << 48);
  // Keys on the text's address and length, not its contents, so a hit needs the very same string
  // storage; find still compares the contents before trusting a slot.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kRecentBits));
}

// Two texts whose addresses share a slot would push each other out on every call: a text may
// also sit in the slot's neighbour, which takes it when the slot is held by another.
void RawConnection::remember(std::string_view text, Cache::value_type* entry) {
  const std::size_t home = recent_index(text);
  // The home slot is used when empty or when the neighbour is taken too; otherwise the free
  // neighbour is filled and the home entry kept.
  Recent& slot = recent[home].data == nullptr || recent[home ^ 1].data != nullptr
                     ? recent[home]
                     : recent[home ^ 1];
  slot = Recent{text.data(), text.size(), entry};
}

RawConnection::Cache::value_type* RawConnection::find(std::string_view text) {
  const std::size_t home = recent_index(text);
  for (std::size_t way : {home, home ^ 1}) {
    const Recent& slot = recent[way];
    // Address and size are matched first, then the contents, so a reused address now holding other
    // text is not taken for the old entry.
    if (slot.data == text.data() && slot.size == text.size() && slot.entry->first == text) {
      return slot.entry;
    }
  }
  // Falls back to the map lookup by contents and records the hit, so the next call with this same
  // storage skips the map.
  auto it = cache.find(text);
  if (it == cache.end()) return nullptr;
  remember(text, &*it);
  return &*it;
}

CachedStatement* RawConnection::take(std::string_view text) {
  Cache::value_type* entry = find(text);
  // An entry in use gives null, so preparing the same text again while the first Statement lives
  // makes a fresh statement, which keep then refuses because the text is already cached.
  if (entry == nullptr || entry->second.in_use) return nullptr;
  entry->second.in_use = true;
  return &entry->second;
}

CachedStatement* RawConnection::keep(std::string_view text, sqlite3_stmt* stmt) {
  // A full cache or a text already present gives null; the Statement then owns the statement alone
  // and finalises it when dropped.
  if (cache.size() >= kCacheSize || has(text)) return nullptr;
  try {
    auto [it, added] = cache.emplace(std::string(text), CachedStatement{stmt, true});
    if (!added) return nullptr;
    remember(text, &*it);
    return &it->second;
  } catch (const std::bad_alloc&) {
    return nullptr;  // no memory to keep it: the statement is used once and finalised
  }
}

void RawConnection::give_back(CachedStatement& entry) noexcept {
  // Reset and unbound so the next take starts at the first step with no value left from the last
  // user.
  sqlite3_reset(entry.stmt);
  sqlite3_clear_bindings(entry.stmt);
  entry.in_use = false;
}

std::optional<std::string> RawConnection::run(const char* sql) noexcept {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = err != nullptr ? err : sqlite3_errstr(rc);
  } catch (const std::bad_alloc&) {
    text.emplace("out of memory");  // short enough to need no allocation of its own
  }
  // sqlite3_free takes null as well, so this runs whether or not SQLite gave a message.
  sqlite3_free(err);
  return text;
}

void RawConnection::end_open_transaction() noexcept {
  // Autocommit 0 means a transaction is still open; rolling it back leaves the handle with none
  // open.
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

DbResult<std::unique_ptr<RawConnection>> open_connection(const std::string& path,
                                                         int busy_timeout_ms) {
  // The RawConnection exists before the open, so its destructor closes any handle SQLite gives
  // back even when the open fails.
  auto raw = std::make_unique<RawConnection>();
  int rc = sqlite3_open_v2(path.c_str(), &raw->db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = raw->db != nullptr ? sqlite_error(raw->db, rc) : sqlite_error(nullptr, rc);
    return fail(DbError(DbErrorKind::Sqlite, "unable to open " + path + ": " + e.message(),
                        e.sqlite_code()));
  }
  // Extended codes let errors carry the detailed code rather than only the primary one, which
  // sqlite_error then reports.
  sqlite3_extended_result_codes(raw->db, 1);
  sqlite3_busy_timeout(raw->db, busy_timeout_ms);
  // Opening reads nothing yet: reading the header now makes a file that is not a database (or
  // is damaged) fail here, where the pool can tell it from a busy one.
  rc = sqlite3_exec(raw->db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = sqlite_error(raw->db, rc);
    return fail(DbError(DbErrorKind::Sqlite, path + ": " + e.message(), e.sqlite_code()));
  }
  // With the WAL journal, NORMAL never loses a committed transaction when the process dies;
  // only a power cut can take back the last transactions since the WAL was last synced.
  char* err = nullptr;
  rc = sqlite3_exec(raw->db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(DbError(DbErrorKind::Sqlite, text, rc));
  }
  return raw;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Connection and Transaction

Connection::Connection(std::shared_ptr<detail::ConnectionHome> home,
                       std::unique_ptr<detail::RawConnection> raw)
    : home_(std::move(home)), raw_(std::move(raw)) {}

Connection::Connection(Connection&& other) noexcept
    : home_(std::move(other.home_)), raw_(std::move(other.raw_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    home_ = std::move(other.home_);
    raw_ = std::move(other.raw_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  // Only an object that still owns both a handle and a home gives it back; a moved-from one just
  // clears its members.
  if (raw_ && home_) home_->put_back(std::move(raw_));
  raw_.reset();
  home_.reset();
}

sqlite3* Connection::handle() const { return raw_->db; }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  // A free cached statement with this exact text is reused without preparing again.
  if (detail::CachedStatement* cached = raw_->take(sql)) {
    return Statement(cached->stmt, raw_->db, cached);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused for a long time.
  int rc = sqlite3_prepare_v3(raw_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw_->db, rc));
  // A text holding only blanks or comments prepares to no statement with rc still OK, hence the
  // separate check.
  if (stmt == nullptr) return fail(DbError(DbErrorKind::Sqlite, "empty statement"));
  // A second statement in the text would be silently ignored by sqlite3_prepare.
  if (!only_blanks(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return fail(DbError(DbErrorKind::Sqlite, "more than one statement in a prepared text"));
  }
  // keep may refuse, when the cache is full, the text is present or memory runs out; the Statement
  // then owns stmt alone.
  return Statement(stmt, raw_->db, raw_->keep(sql, stmt));
}

DbStatus Connection::exec_batch(const std::string& sql) {
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text in order, unlike prepare, which takes exactly
  // one.
  int rc = sqlite3_exec(raw_->db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(DbError(DbErrorKind::Sqlite,
                        fmt::format("{} (code {})", text, sqlite3_extended_errcode(raw_->db)),
                        sqlite3_extended_errcode(raw_->db)));
  }
  return {};
}

DbResult<Transaction> Connection::begin() {
  // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here, after the busy
  // timeout, rather than at the first write.
  auto stmt = prepare("BEGIN IMMEDIATE");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  // The Transaction keeps a raw pointer to this Connection, which must therefore outlive it.
  return Transaction(this);
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(raw_->db));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(raw_->db) == 0; }

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) {
  other.conn_ = nullptr;
}

// After a successful commit conn_ is null, so destruction does nothing.
Transaction::~Transaction() { rollback(); }

DbStatus Transaction::commit() {
  if (conn_ == nullptr) return fail(DbError(DbErrorKind::Sqlite, "transaction already ended"));
  auto stmt = conn_->prepare("COMMIT");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto n = stmt->execute(); !n) return fail(std::move(n).error());  // still open: rolled back
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  // A failed COMMIT may already have ended the transaction, so ROLLBACK is sent only while one is
  // still open.
  if (conn_->in_transaction()) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  conn_ = nullptr;
}

}  // namespace quarn::db::db_pool
