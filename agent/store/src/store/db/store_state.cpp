#include "store/db/store_state.h"

#include <sqlite3.h>

#include <system_error>

#include "core/data_dir.h"

namespace quarn::db {

StoreState store_state() {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir::root(), ec)) return StoreState::NoFolder;
  const std::filesystem::path file = data_dir::database_file();
  if (!std::filesystem::exists(file, ec)) return StoreState::NoFile;

  sqlite3* db = nullptr;
  bool has_settings = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings'",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      has_settings = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return has_settings ? StoreState::Ready : StoreState::NoSchema;
}

}  // namespace quarn::db
