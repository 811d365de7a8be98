#include "store/db/init.h"

#include <optional>
#include <string>

#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "platform/private_files.h"
#include "store/db/backend_key.h"
#include "store/db/db_pool.h"
#include "store/db/settings_defaults.h"
#include "store/db/settings_table.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"

namespace quarn::store::db {

namespace {

constexpr std::string_view kLogTarget = "quarn";

// The database holds the device's private key: the folder and the files must be the agent's own
// and readable by it alone, also where an older installation or a loose umask left them open. A
// folder or file another account controls (or a link planted in a file's place) ends the start:
// running on it would hand that account the key or let it redirect the agent's writes.
void restrict_data_files() {
  const std::filesystem::path root = core::data_dir::root();
  if (auto st = platform::make_private_folder(root); !st) {
    const std::string text = "Unable to use the data folder: " + st.error().display();
    QLOG_ERROR("{}", text);
    core::panic(text);
  }
  const std::string db = core::data_dir::database_file().string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto st = platform::check_private_file(db + suffix); !st) {
      const std::string text = "Unable to use the database: " + st.error().display();
      QLOG_ERROR("{}", text);
      core::panic(text);
    }
  }
}

std::optional<db_pool::DbError> migrate() {
  auto conn = db_pool::write_connection();
  if (!conn) return std::move(conn).error();
  auto st = db_pool::apply_migrations(*conn);
  if (!st) return std::move(st).error();
  return std::nullopt;
}

std::optional<db_pool::DbError> seed() {
  // Made before the checkout: a failing random source ends the process (never a weak key) and
  // must not do so while a pooled connection is held.
  const std::string dorvale_url(db::default_dorvale_url().href());
  const std::string device_id = db::generate_device_id();
  const std::string keypair = db::generate_keypair_pem();
  const std::string sockets_url(db::default_sockets_url().href());

  auto conn = db_pool::write_connection();
  if (!conn) return std::move(conn).error();
  auto stmt = conn->prepare(
      "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?), (?, ?), (?, ?), (?, ?)");
  if (!stmt) return std::move(stmt).error();
  const std::pair<std::string_view, const std::string*> rows[] = {
      {setting::dorvale_url.key, &dorvale_url},
      {setting::device_id.key, &device_id},
      {setting::device_keypair_pem.key, &keypair},
      {setting::sockets_url.key, &sockets_url},
  };
  int index = 1;
  for (const auto& [key, value] : rows) {
    if (auto st = stmt->bind(index++, key); !st) return std::move(st).error();
    if (auto st = stmt->bind(index++, *value); !st) return std::move(st).error();
  }
  if (auto done = stmt->execute(); !done) return std::move(done).error();
  return std::nullopt;
}

}  // namespace

void start_agent_logger(const settings_db::LogSettings& s) {
  // Only a logger started before (the process's first) refuses a second one: the agent goes on
  // logging there, with that logger's destination and level.
  if (core::Status started =
          logger::init_logger(s.provider, s.level, s.size, core::data_dir::log_dir(),
                              core::data_dir::kLogName, "quarn");
      !started) {
    QLOG_WARN("Keeping the logger already started: {}", started.error().display());
  }
}

void init_database() { init_database(&start_agent_logger); }

void init_database(const LoggerStarter& start_logger) {
  backend_key::hand_down();
  // The data folder is made (0700) when missing.
  restrict_data_files();

  std::optional<db_pool::DbError> error = migrate();
  if (!error) error = seed();
  tasks_db::ensure_queue_index();
  task_life::requeue_unfinished();
  start_logger(settings_db::read_log_settings());
  settings_db::report_refused_stored_settings();
  // The pool may have created the files just now; they were made owner-only, and SQLite gives
  // its side files the main file's mode.
  restrict_data_files();

  if (!error) return;
  if (error->kind() == db_pool::DbErrorKind::MigrationTooHigh) {
    // A newer agent ran on this database; this one runs on it as it is.
    QLOG_WARN("{}", error->display());
    return;
  }
  const std::string text = "Unable to init database: " + error->display();
  QLOG_ERROR("{}", text);
  core::panic(text);
}

}  // namespace quarn::store::db
