/*
 * Gives each test its own agent database. The constructor points KIV_DATA_DIR at a fresh folder,
 * resets the process pool, hands down the backend key and, unless told otherwise, applies the
 * migrations; the destructor resets the pool again. exec and query open a separate raw SQLite
 * connection on every call and close it before returning.
 */
#include "support/store/temp_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/data_dir.h"
#include "store/db/backend_key.h"

namespace quarn::testing {

namespace {

// Owns one raw connection for the length of a single exec or query call.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::filesystem::path& file) {
    // Even when opening fails, the handle usually exists, so sqlite3_errmsg can still report why.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    }
    // A 5000 ms busy timeout makes the raw connection wait for the pool's locks instead of failing
    // at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db); }
};

}  // namespace

store::db::db_pool::PoolOptions test_pool_options() {
  store::db::db_pool::PoolOptions options;
  options.checkout_timeout = std::chrono::milliseconds(2000);
  return options;
}

TempDatabase::TempDatabase(bool migrate, store::db::db_pool::PoolOptions options)
    : env_("KIV_DATA_DIR", dir_.path().string()) {
  // The pool is reset only after KIV_DATA_DIR is set, so new connections open the file in the new
  // folder.
  store::db::db_pool::testing::reset_pool(std::move(options));
  // As the agent's start does: the signing code reads the backend key from this store.
  store::db::backend_key::hand_down();
  if (migrate) {
    auto conn = store::db::db_pool::write_connection();
    if (!conn) {
      ADD_FAILURE() << conn.error().display();
      // Without a write connection, the migrations are skipped.
      return;
    }
    auto st = store::db::db_pool::apply_migrations(*conn);
    if (!st) ADD_FAILURE() << st.error().display();
  }
}

// The destructor body runs before the members are destroyed, so the pool is reset while
// KIV_DATA_DIR and the folder still exist.
TempDatabase::~TempDatabase() { store::db::db_pool::testing::reset_pool(); }

std::filesystem::path TempDatabase::file() const { return core::data_dir::database_file(); }

void TempDatabase::exec(const std::string& sql) const {
  RawDb raw(file());
  char* err = nullptr;
  if (sqlite3_exec(raw.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << (err ? err : "?");
  }
  sqlite3_free(err);
}

std::vector<std::vector<std::optional<std::string>>> TempDatabase::query(
    const std::string& sql) const {
  RawDb raw(file());
  std::vector<std::vector<std::optional<std::string>>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(raw.db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        // An empty optional stands for NULL, which keeps NULL apart from empty text.
        row.emplace_back();
      } else {
        // Integers and reals come back in SQLite's text form.
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop also stops on an error; the failure is recorded and the rows read so far are still
  // returned.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "SQL failed: " << sql << ": " << sqlite3_errmsg(raw.db);
  sqlite3_finalize(stmt);
  return rows;
}

std::int64_t TempDatabase::query_int(const std::string& sql) const {
  auto rows = query(sql);
  // No row, no column or a NULL value all give -1.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) {
    ADD_FAILURE() << "no integer from: " << sql;
    return -1;
  }
  // std::stoll throws on text that does not start with a number.
  return std::stoll(*rows[0][0]);
}

}  // namespace quarn::testing
