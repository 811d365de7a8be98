// init_database: migration, seeding, re-queueing and the logger start, on real database files.

#include "store/db/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/crypto/device_keypair.h"
#include "core/panic.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;

// The TempDatabase is built unmigrated so that init_database runs the migrations itself. The
// callback records each LogSettings passed to the logger start, so tests can count starts and
// check the values that were chosen.
class InitDatabaseTest : public ::testing::Test {
 protected:
  void init() {
    init_database([this](const settings_db::LogSettings& s) { started.push_back(s); });
  }
  std::map<std::string, std::string> settings_rows() {
    std::map<std::string, std::string> out;
    // A NULL key would be dereferenced here. A NULL value shows up as the string "NULL".
    for (auto& row : db_.query("SELECT key, value FROM settings"))
      out[*row[0]] = row[1].value_or("NULL");
    return out;
  }
  mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks off the file-type bits but keeps the setuid, setgid and sticky bits, so 01777 can be
    // compared.
    return st.st_mode & 07777;
  }

  TempDatabase db_{/*migrate=*/false};
  std::vector<settings_db::LogSettings> started;
};

TEST_F(InitDatabaseTest, FreshFolderIsMigratedSeededAndLogsWithDefaults) {
  ::chmod(db_.dir().c_str(), 0755);
  init();
  // 10 is the migration level a fresh run reaches; the newer-database test uses 11.
  EXPECT_EQ(db_.query_int("PRAGMA user_version"), 10);
  auto rows = settings_rows();
  // Exactly four rows are seeded: the two URLs, the device id and the keypair PEM. No log settings
  // are stored, so the logger starts with its defaults.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["dorvale_url"], db::default_dorvale_url().href());
  EXPECT_EQ(rows["sockets_url"], db::default_sockets_url().href());
  // The id is "dvc_" followed by 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(rows["device_id"], std::regex("dvc_[0-9a-f]{32}")));
  EXPECT_TRUE(core::crypto::read_device_keypair(rows["device_keypair_pem"]));

  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].provider, logger::LogProvider::WinEventViewer);
  EXPECT_EQ(started[0].level, logger::Level::Info);
  // 10485760 is 10 * 1024 * 1024, the default log size.
  EXPECT_EQ(started[0].size, 10485760u);

  // The file holds the private key: owner only, folder included.
  EXPECT_EQ(mode_of(db_.dir()), 0700u);
  EXPECT_EQ(mode_of(db_.file()), 0600u);
}

// The process keeps the logger it started first; a second start says so at the first one.
TEST_F(InitDatabaseTest, AnAgentLoggerStartedWhereOneRunsKeepsThatOne) {
  // CaptureLogger installs itself first, so start_agent_logger finds a logger in place. It keeps
  // that logger and reports the warning through it.
  CaptureLogger running;
  start_agent_logger(
      settings_db::LogSettings{logger::LogProvider::Terminal, logger::Level::Debug, 0});
  // Said where the agent was logging already: that logger is still the one installed.
  EXPECT_TRUE(running.contains(
      logger::Level::Warn, "Keeping the logger already started: a logger is already installed"));
}

TEST_F(InitDatabaseTest, ASharedStickyDataFolderIsLeftAsItIs) {
  ::chmod(db_.dir().c_str(), 01777);
  init();
  EXPECT_EQ(mode_of(db_.dir()), 01777u);
  EXPECT_EQ(mode_of(db_.file()), 0600u);
}

TEST_F(InitDatabaseTest, SecondStartKeepsTheIdentityAndRequeuesInterruptedTasks) {
  init();
  const auto first = settings_rows();
  // Seeds tasks in each state that a restart cares about, plus log settings with an unknown
  // provider ('Console') and a size that cannot be parsed ('abc'). The file is then widened to
  // 0644.
  db_.exec(
      "INSERT INTO task_track (id, is_async, status) VALUES ('a', 0, 'InProgress'), "
      "('b', 1, 'Restarting'), ('c', 0, 'Done');"
      "INSERT INTO settings VALUES ('log_provider', 'Console'), ('log_level', 'debug'), "
      "('log_size', 'abc');");
  ::chmod(db_.file().c_str(), 0644);

  init();
  auto second = settings_rows();
  for (const char* key : {"device_id", "device_keypair_pem", "dorvale_url", "sockets_url"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(second[key], first.at(key));
  }
  auto statuses = db_.query("SELECT id, status FROM task_track ORDER BY id");
  ASSERT_EQ(statuses.size(), 3u);
  // InProgress and Restarting both go back to Queued, while Done is left alone.
  EXPECT_EQ(statuses[0][1], "Queued");
  EXPECT_EQ(statuses[1][1], "Queued");
  EXPECT_EQ(statuses[2][1], "Done");

  ASSERT_EQ(started.size(), 2u);
  // Each setting falls back on its own: 'Console' becomes WinEventViewer and 'abc' becomes the 10
  // MiB default, while the valid 'debug' level is used.
  EXPECT_EQ(started[1].provider, logger::LogProvider::WinEventViewer);
  EXPECT_EQ(started[1].level, logger::Level::Debug);
  EXPECT_EQ(started[1].size, 10485760u);
  // The widened 0644 is narrowed again at this start.
  EXPECT_EQ(mode_of(db_.file()), 0600u);
}

TEST_F(InitDatabaseTest, AResetDeviceGetsANewIdentityAtTheNextStart) {
  init();
  const auto before = settings_rows();
  // After the reset and the next init, the identity is regenerated and the registration flag is
  // gone, but an unrelated setting such as max_events survives.
  db_.exec("INSERT INTO settings VALUES ('has_registered_device_id', 'x'), ('max_events', '5')");
  auto reset = commands::run_reset_device();
  ASSERT_TRUE(reset) << reset.error().display();
  init();
  auto after = settings_rows();
  EXPECT_NE(after["device_id"], before.at("device_id"));
  EXPECT_NE(after["device_keypair_pem"], before.at("device_keypair_pem"));
  EXPECT_EQ(after.count("has_registered_device_id"), 0u);
  EXPECT_EQ(after["max_events"], "5");
}

TEST_F(InitDatabaseTest, ANewerDatabaseIsUsedAsItIsWithAWarning) {
  // A version above the highest migration that init knows.
  db_.exec("PRAGMA user_version = 11");
  CaptureLogger logs;
  init();
  EXPECT_EQ(db_.query_int("PRAGMA user_version"), 11);
  // No migration ran, so the settings table was never created, yet the logger still started once.
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"), 0);
  ASSERT_EQ(started.size(), 1u);
  bool warned = false;
  for (const auto& r : logs.records()) {
    if (r.level == logger::Level::Warn && r.target == "quarn" &&
        r.message == "Attempt to migrate a database with a migration number that is too high") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(InitDatabaseTest, AFailedMigrationIsFatalAfterTheLoggerHasStarted) {
  // Version 1 with a task_track that has only an id column: the next migration fails, and its
  // message names task_track.
  db_.exec(
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE task_track (id TEXT PRIMARY KEY);"
      "PRAGMA user_version = 1;");
  CaptureLogger logs;
  std::string panic_text;
  try {
    init();
  } catch (const core::Panic& p) {
    panic_text = p.message();
  }
  EXPECT_TRUE(panic_text.starts_with("Unable to init database: ")) << panic_text;
  EXPECT_NE(panic_text.find("task_track"), std::string::npos) << panic_text;
  // The logger started before the panic, and the panic text was logged at ERROR, so the failure
  // reaches the log.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(logs.contains(logger::Level::Error, panic_text));
  // The failed migration leaves the version at 1, and seeding does not run after it.
  EXPECT_EQ(db_.query_int("PRAGMA user_version"), 1);
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM settings"), 0);  // no seeding either
}

}  // namespace
}  // namespace quarn::store::db
