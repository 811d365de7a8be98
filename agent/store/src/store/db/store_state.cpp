/*
 * Classifies the store by looking at the folder, then the file, then the schema, and stops at the
 * first missing piece. A permission error at any step gives NoAccess, so it is not confused with
 * absence. check_store_files runs the private checks on the folder and then on the database and
 * its side files, and returns the first failure.
 */
#include "store/db/store_state.h"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

#include "core/data_dir.h"
#include "platform/private_files.h"

namespace quarn::store::db {

namespace {

// Permission can fail as either errno, depending on the platform and the cause.
bool denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

StoreState store_state() {
  // The data folder is the agent account's own (0700): any other account is refused at the
  // folder or at the file, which must not be taken for a store that does not exist.
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(core::data_dir::root(), ec);
  // Checked before `folder`: when access is refused, is_directory also returns false.
  if (denied(ec)) return StoreState::NoAccess;
  if (!folder) return StoreState::NoFolder;
  const std::filesystem::path file = core::data_dir::database_file();
  const bool present = std::filesystem::exists(file, ec);
  if (denied(ec)) return StoreState::NoAccess;
  if (!present) return StoreState::NoFile;

  sqlite3* db = nullptr;
  bool has_settings = false;
  bool no_access = false;
  // With SQLITE_OPEN_READONLY, SQLite does not create a missing file.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings'",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      has_settings = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
  }
  // The handle can exist even after a failed open; its last system errno tells a refused file
  // apart from an unreadable one.
  if (!has_settings && db != nullptr) {
    const int err = sqlite3_system_errno(db);
    no_access = err == EACCES || err == EPERM;
  }
  // This is reached on every path; closing a null handle does nothing.
  sqlite3_close(db);
  if (has_settings) return StoreState::Ready;
  return no_access ? StoreState::NoAccess : StoreState::NoSchema;
}

core::Status check_store_files() {
  if (auto st = platform::check_private_folder(core::data_dir::root()); !st) {
    return core::fail("Unable to use the data folder: " + st.error().display());
  }
  const std::string db = core::data_dir::database_file().string();
  // The empty suffix checks the database file itself.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto st = platform::check_private_file(db + suffix); !st) {
      return core::fail("Unable to use the database: " + st.error().display());
    }
  }
  return {};
}

}  // namespace quarn::store::db
