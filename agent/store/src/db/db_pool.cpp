#include "db/db_pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "platform/private_files.h"

namespace quarn::db::db_pool {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::db_pool";

using Clock = std::chrono::steady_clock;

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX: each
// connection is used by one thread at a time, so SQLite's own per-connection mutex is not needed.
// SQLITE_OPEN_NOFOLLOW: a link planted in the database's place is refused, never followed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x01008046);

DbError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return DbError(DbErrorKind::Sqlite, fmt::format("{} (code {})", msg, code), code);
}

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
  for (; p != nullptr && p < end && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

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

// ---------------------------------------------------------------------------------------------
// DbError

std::string DbError::display() const {
  if (!cause_) return message_;
  std::string inner = cause_->display();
  if (inner.empty()) return message_;
  if (message_.empty()) return inner;
  return message_ + ": " + inner;
}

Error DbError::to_error() const {
  if (cause_) return Error(message_, *cause_);
  return Error(message_);
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), cached_(other.cached_) {
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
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

DbStatus Statement::bind_optional(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error("", rc));
}

DbResult<std::uint64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

DbStatus Statement::for_each_row(const std::function<bool()>& on_row) {
  for (bool first = true;; first = false) {
    auto more = step();
    if (!more) {
      if (first) return fail(std::move(more).error());
      return {};
    }
    if (!*more || !on_row()) return {};
  }
}

DbStatus Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(error("", rc));
  return {};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_error(column, "Text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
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

// ---------------------------------------------------------------------------------------------
// The pool

namespace detail {

// A prepared statement kept by its connection, lent to one `Statement` at a time.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct RawConnection {
  // Prepared statements by text, so the table modules' fixed statements are parsed once per
  // connection instead of once per call. Looked up by the caller's text as it is (no copy);
  // entries stay where they are, so a lent statement points at its entry.
  static constexpr std::size_t kCacheSize = 64;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db = nullptr;
  Clock::time_point opened = Clock::now();
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache;

  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    for (auto& [text, entry] : cache) sqlite3_finalize(entry.stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // The cached statement of that text when it is free (now lent out); none when there is none
  // or it is lent already (a second statement of the same text is then prepared apart).
  CachedStatement* take(std::string_view text) {
    auto it = cache.find(text);
    if (it == cache.end() || it->second.in_use) return nullptr;
    it->second.in_use = true;
    return &it->second;
  }

  bool has(std::string_view text) const { return cache.find(text) != cache.end(); }

  // Keeps a newly prepared statement (lent out at once) while there is room.
  CachedStatement* keep(std::string_view text, sqlite3_stmt* stmt) {
    if (cache.size() >= kCacheSize || has(text)) return nullptr;
    try {
      auto [it, added] = cache.emplace(std::string(text), CachedStatement{stmt, true});
      return added ? &it->second : nullptr;
    } catch (...) {
      return nullptr;
    }
  }

  static void give_back(CachedStatement& entry) noexcept {
    sqlite3_reset(entry.stmt);
    sqlite3_clear_bindings(entry.stmt);
    entry.in_use = false;
  }
};

// Only a file another connection holds may open on a later attempt; a file that is not a
// database, damaged, unreadable or read-only stays so however long the pool waits.
bool worth_retrying(const DbError& e) {
  const int primary = e.sqlite_code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Opens and checks the pooled connections: the database file's path and the open flags.
struct SqliteConnectionManager {
  std::string path;
  int flags = kOpenFlags;
  int busy_timeout_ms = 5000;

  // Opens one connection: extended result codes on, the busy time-out set.
  DbResult<std::unique_ptr<RawConnection>> connect() const {
    auto raw = std::make_unique<RawConnection>();
    int rc = sqlite3_open_v2(path.c_str(), &raw->db, flags, nullptr);
    if (rc != SQLITE_OK) {
      DbError e = raw->db != nullptr ? sqlite_error(raw->db, rc) : sqlite_error(nullptr, rc);
      return fail(DbError(DbErrorKind::Sqlite, "unable to open " + path + ": " + e.message(),
                          e.sqlite_code()));
    }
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
};

// The process-wide pool.
struct DbPool {
  SqliteConnectionManager manager;
  PoolOptions options;

  // Orders checkouts only: exclusive for writes, shared for reads; never held while a connection
  // is in use.
  std::shared_mutex checkout_lock;
  std::atomic<bool> poisoned{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::size_t total = 0;

  bool expired(const RawConnection& raw) const {
    return Clock::now() - raw.opened >= options.max_lifetime;
  }

  DbResult<Connection> get(const std::shared_ptr<DbPool>& self) {
    const auto deadline = Clock::now() + options.checkout_timeout;
    std::optional<DbError> last_error;
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (!idle.empty()) {
        std::unique_ptr<RawConnection> raw = std::move(idle.back());
        idle.pop_back();
        lk.unlock();
        // A connection to a local file does not go stale as a network one does: no round trip
        // to check it, only its age.
        if (!expired(*raw)) return Connection(self, std::move(raw));
        // Too old: close it; its place is taken by a fresh one below.
        raw.reset();
        lk.lock();
        --total;
        continue;
      }
      if (total < options.max_size) {
        ++total;
        lk.unlock();
        auto raw = manager.connect();
        if (raw) return Connection(self, std::move(*raw));
        last_error = std::move(raw).error();
        lk.lock();
        --total;
        if (!detail::worth_retrying(*last_error)) return fail(std::move(*last_error));
        if (Clock::now() >= deadline) break;
        // The file is busy: try again shortly, within the bound.
        const auto pause =
            std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now());
        cv.wait_for(lk, pause);
        continue;
      }
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout && idle.empty() &&
          total >= options.max_size) {
        break;
      }
    }
    std::string text(kTimeoutText);
    if (last_error) text += ": " + last_error->display();
    return fail(DbError(DbErrorKind::Timeout, std::move(text)));
  }

  void put_back(std::unique_ptr<RawConnection> raw) noexcept {
    if (raw->db != nullptr && sqlite3_get_autocommit(raw->db) == 0) {
      // A caller left a transaction open (an early return): never hand it to the next user.
      sqlite3_exec(raw->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::lock_guard<std::mutex> lk(mu);
    if (expired(*raw)) {
      raw.reset();
      --total;
    } else {
      idle.push_back(std::move(raw));
    }
    cv.notify_one();
  }
};

}  // namespace detail

namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<detail::DbPool> pool;
  std::optional<std::string> failure;
  PoolOptions options;
};

Global& global() {
  static Global g;
  return g;
}

// Creates the file readable by the agent alone when it does not exist yet (SQLite gives its
// -wal and -shm files the same mode); an existing one must be the agent's own regular file. A
// missing folder is left for the open to report.
DbStatus precreate_private_file(const std::string& path) {
  if (!std::filesystem::is_directory(std::filesystem::path(path).parent_path())) return {};
  auto made = platform::ensure_private_file(path);
  if (!made) return fail(DbError(DbErrorKind::Sqlite, made.error().display(), SQLITE_CANTOPEN));
  return {};
}

DbResult<std::shared_ptr<detail::DbPool>> create_pool(const PoolOptions& options) {
  auto core = std::make_shared<detail::DbPool>();
  core->manager.path = data_dir::database_file().string();
  core->manager.busy_timeout_ms = options.busy_timeout_ms;
  core->options = options;
  if (auto st = precreate_private_file(core->manager.path); !st) return fail(std::move(st).error());

  const auto deadline = Clock::now() + options.checkout_timeout;
  std::optional<DbError> last_error;
  bool journal_set = false;
  while (core->idle.size() < options.max_size) {
    auto raw = core->manager.connect();
    if (!raw) {
      last_error = std::move(raw).error();
      if (!detail::worth_retrying(*last_error)) return fail(std::move(*last_error));
      if (Clock::now() >= deadline) {
        return fail(DbError(DbErrorKind::Timeout,
                            std::string(kTimeoutText) + ": " + last_error->display()));
      }
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
      continue;
    }
    if (!journal_set) {
      // WAL is stored in the file, so one connection sets it for all. Readers then never block
      // the writer, and a commit costs no fsync of the main file.
      char* err = nullptr;
      int rc = sqlite3_exec((*raw)->db, "PRAGMA journal_mode = WAL", nullptr, nullptr, &err);
      if (rc != SQLITE_OK) {
        QLOG_WARN("Unable to switch the database to WAL journal: {}",
                  err != nullptr ? err : sqlite3_errstr(rc));
      }
      sqlite3_free(err);
      journal_set = true;
    }
    core->idle.push_back(std::move(*raw));
    ++core->total;
  }
  return core;
}

std::shared_ptr<detail::DbPool> get_pool() {
  Global& g = global();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.failure) panic(*g.failure);
  if (!g.pool) {
    auto created = create_pool(g.options);
    if (!created) {
      std::string text = "Unable to start sqlite pool: " + created.error().display();
      QLOG_ERROR("{}", text);
      g.failure = text;
      panic(text);
    }
    g.pool = std::move(*created);
  }
  return g.pool;
}

DbResult<Connection> checkout(bool exclusive) {
  std::shared_ptr<detail::DbPool> pool = get_pool();
  auto guarded = [&]() -> DbResult<Connection> {
    if (pool->poisoned.load()) {
      return fail(DbError(DbErrorKind::PoisonedLock, std::string(kPoisonedText)));
    }
    try {
      if (pool->options.on_checkout) pool->options.on_checkout();
      return pool->get(pool);
    } catch (...) {
      pool->poisoned.store(true);
      throw;
    }
  };
  if (exclusive) {
    std::unique_lock<std::shared_mutex> lk(pool->checkout_lock);
    return guarded();
  }
  std::shared_lock<std::shared_mutex> lk(pool->checkout_lock);
  return guarded();
}

}  // namespace

void Statement::drop() noexcept {
  if (stmt_ == nullptr) return;
  if (cached_ != nullptr) {
    detail::RawConnection::give_back(*cached_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connection and Transaction

Connection::Connection(std::shared_ptr<detail::DbPool> pool,
                       std::unique_ptr<detail::RawConnection> raw)
    : pool_(std::move(pool)), raw_(std::move(raw)) {}

Connection::Connection(Connection&& other) noexcept
    : pool_(std::move(other.pool_)), raw_(std::move(other.raw_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    raw_ = std::move(other.raw_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (raw_ && pool_) pool_->put_back(std::move(raw_));
  raw_.reset();
  pool_.reset();
}

sqlite3* Connection::handle() const { return raw_->db; }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (detail::CachedStatement* cached = raw_->take(sql)) {
    return Statement(cached->stmt, raw_->db, cached);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(raw_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw_->db, rc));
  if (stmt == nullptr) return fail(DbError(DbErrorKind::Sqlite, "empty statement"));
  // A second statement in the text would be silently ignored by sqlite3_prepare.
  if (!only_blanks(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return fail(DbError(DbErrorKind::Sqlite, "more than one statement in a prepared text"));
  }
  return Statement(stmt, raw_->db, raw_->keep(sql, stmt));
}

DbStatus Connection::exec_batch(const std::string& sql) {
  char* err = nullptr;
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
  auto stmt = prepare("BEGIN IMMEDIATE");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto n = stmt->execute(); !n) return fail(std::move(n).error());
  return Transaction(this);
}

std::uint64_t Connection::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(raw_->db));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(raw_->db) == 0; }

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) {
  other.conn_ = nullptr;
}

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
  if (conn_->in_transaction()) {
    sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  conn_ = nullptr;
}

DbResult<Connection> write_connection() { return checkout(true); }
DbResult<Connection> read_connection() { return checkout(false); }

// ---------------------------------------------------------------------------------------------
// Row id lists

DbResult<std::string> rowid_list(std::span<const std::uint64_t> rowids) {
  std::string out = "[";
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    if (rowids[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(DbError(DbErrorKind::Conversion,
                          fmt::format("row id {} is out of the signed 64-bit range", rowids[i])));
    }
    if (i != 0) out += ',';
    out += std::to_string(rowids[i]);
  }
  out += ']';
  return out;
}

DbResult<std::uint64_t> delete_rowids(std::string_view table,
                                      std::span<const std::uint64_t> rowids) {
  auto list = rowid_list(rowids);
  if (!list) return fail(std::move(list).error());
  auto conn = write_connection();
  if (!conn) return fail(std::move(conn).error());
  auto stmt = conn->prepare(
      fmt::format("DELETE FROM {} WHERE ROWID IN (SELECT value FROM json_each(?))", table));
  if (!stmt) return fail(std::move(stmt).error());
  if (auto st = stmt->bind(1, std::string_view(*list)); !st) return fail(std::move(st).error());
  return stmt->execute();
}

// ---------------------------------------------------------------------------------------------
// Time columns

std::string format_timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(instant);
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
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(m) +
                                                 seconds(s));
}

// ---------------------------------------------------------------------------------------------
// Schema

std::span<const std::string_view> migrations() { return kMigrations; }

DbResult<int> user_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(DbError(DbErrorKind::Sqlite, "PRAGMA user_version gave no row"));
  auto v = stmt->int32(0);
  if (!v) return fail(std::move(v).error());
  return *v;
}

DbStatus apply_migrations(Connection& conn, std::span<const std::string_view> steps) {
  const int latest = static_cast<int>(steps.size());
  auto check = [&](int version) -> DbResult<bool> {
    if (version < 0) {
      return fail(DbError(DbErrorKind::Conversion,
                          fmt::format("Invalid schema version {} in the database", version)));
    }
    if (version > latest)
      return fail(DbError(DbErrorKind::MigrationTooHigh, std::string(kTooHighText)));
    return version < latest;
  };

  auto version = user_version(conn);
  if (!version) return fail(std::move(version).error());
  auto pending = check(*version);
  if (!pending) return fail(std::move(pending).error());
  if (!*pending) return {};

  auto tx = conn.begin();
  if (!tx) return fail(std::move(tx).error());
  // Read again under the write lock: another process may have migrated meanwhile.
  version = user_version(conn);
  if (!version) return fail(std::move(version).error());
  pending = check(*version);
  if (!pending) return fail(std::move(pending).error());
  if (!*pending) return tx->commit();

  for (int step = *version; step < latest; ++step) {
    auto st = conn.exec_batch(std::string(steps[static_cast<std::size_t>(step)]));
    if (!st) {
      return fail(DbError(DbErrorKind::Sqlite, fmt::format("Migration step {} failed", step + 1),
                          st.error().to_error()));
    }
  }
  // A PRAGMA takes no parameters; the version is our own number.
  if (auto st = conn.exec_batch(fmt::format("PRAGMA user_version = {}", latest)); !st) {
    return st;
  }
  return tx->commit();
}

// ---------------------------------------------------------------------------------------------
// Tests

namespace testing {

void reset_pool(PoolOptions options) {
  std::shared_ptr<detail::DbPool> old;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lk(g.mu);
    old = std::move(g.pool);
    g.pool.reset();
    g.failure.reset();
    g.options = std::move(options);
  }
  // `old` closes its idle connections here, outside the global lock.
}

std::size_t open_connections() {
  std::shared_ptr<detail::DbPool> pool;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lk(g.mu);
    pool = g.pool;
  }
  if (!pool) return 0;
  std::lock_guard<std::mutex> lk(pool->mu);
  return pool->total;
}

}  // namespace testing

}  // namespace quarn::db::db_pool
