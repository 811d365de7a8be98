#pragma once

// A fresh agent database for one test: a temporary data folder (KIV_DATA_DIR), a new process
// pool pointed at it, the backend key read from it (as after the agent's start), and (by default)
// the schema migrated to the latest version. Also a second,
// independent SQLite connection for arranging and checking rows behind the store's back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db/db_pool.h"
#include "support/core/temp_dir.h"

namespace quarn::testing {

// Pool settings for tests: short checkout bound so a failing case takes a moment, not 30 s.
store::db::db_pool::PoolOptions test_pool_options();

class TempDatabase {
 public:
  explicit TempDatabase(bool migrate = true,
                        store::db::db_pool::PoolOptions options = test_pool_options());
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path file() const;

  // Runs SQL on a separate raw connection; a failure is a test failure (ADD_FAILURE).
  void exec(const std::string& sql) const;
  // The first column of the first row as an integer (a failure or no row: ADD_FAILURE and -1).
  std::int64_t query_int(const std::string& sql) const;
  // Every row, every column as text (NULL as none).
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace quarn::testing
