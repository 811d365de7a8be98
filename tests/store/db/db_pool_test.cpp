#include "store/db/db_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "core/panic.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::db_pool {
namespace {

using quarn::testing::ScopedEnv;
using quarn::testing::TempDatabase;
using quarn::testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> table_names(const TempDatabase& db) {
  std::vector<std::string> names;
  for (auto& row : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    names.push_back(*row[0]);
  }
  return names;
}

// "name type notnull default pk" per column, from PRAGMA table_info.
std::vector<std::string> columns(const TempDatabase& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : db.query("PRAGMA table_info(" + table + ")")) {
    out.push_back(*r[1] + " " + *r[2] + " " + *r[3] + " " + r[4].value_or("-") + " " + *r[5]);
  }
  return out;
}

DbStatus migrate(std::span<const std::string_view> steps = migrations()) {
  auto conn = write_connection();
  if (!conn) return core::fail(conn.error());
  return apply_migrations(*conn, steps);
}

TEST(DbMigrationTest, NewFileGetsTheWholeSchemaAndVersion10) {
  TempDatabase db(/*migrate=*/false);
  ASSERT_TRUE(migrate());
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 10);
  EXPECT_EQ(table_names(db),
            (std::vector<std::string>{"events", "notifications", "settings", "smart_scans",
                                      "task_track", "telemetry", "updates"}));
  EXPECT_EQ(columns(db, "task_track"),
            (std::vector<std::string>{"id TEXT 0 - 1", "is_async INTEGER 1 - 0",
                                      "status TEXT 0 'Queued' 0", "step INTEGER 0 0 0",
                                      "attempts INTEGER 0 0 0",
                                      "last_changed TIMESTAMP 0 CURRENT_TIMESTAMP 0",
                                      "type TEXT 1 'Install' 0", "last_executed_step TEXT 0 - 0"}));
  EXPECT_EQ(columns(db, "notifications"),
            (std::vector<std::string>{"result_body TEXT 0 - 0", "task_id TEXT 1 'migration' 0",
                                      "attempts INTEGER 1 0 0"}));
  EXPECT_EQ(columns(db, "smart_scans"),
            (std::vector<std::string>{"id  0 - 1", "scan_definition TEXT 0 - 0",
                                      "timestamp TIMESTAMP 0 CURRENT_TIMESTAMP 0"}));
  EXPECT_EQ(columns(db, "updates"),
            (std::vector<std::string>{"product TEXT 0 - 1", "version TEXT 0 - 0",
                                      "last_try TIMESTAMP 0 CURRENT_TIMESTAMP 0"}));
  EXPECT_EQ(columns(db, "telemetry"),
            (std::vector<std::string>{"metric TEXT 0 - 0", "value TEXT 0 - 0",
                                      "time TIMESTAMP 0 CURRENT_TIMESTAMP 0"}));

  // Created private to the agent, in WAL mode.
  struct stat st {};
  ASSERT_EQ(::stat(db.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto held = read_connection();  // keeps the WAL open
    ASSERT_TRUE(held);
    for (const char* suffix : {"-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      ASSERT_EQ(::stat((db.file().string() + suffix).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(db.query("PRAGMA journal_mode")[0][0], "wal");
}

TEST(DbMigrationTest, FromVersion5RunsTheRestAndKeepsData) {
  TempDatabase db(/*migrate=*/false);
  ASSERT_TRUE(migrate(migrations().first(5)));
  ASSERT_EQ(db.query_int("PRAGMA user_version"), 5);
  db.exec(
      "INSERT INTO settings (key, value) VALUES ('device_id', 'dvc_1');"
      "INSERT INTO task_track (id, is_async, status, attempts) VALUES ('t1', 0, 'Done', 2);"
      "INSERT INTO notifications (result_body, task_id) VALUES ('{}', 't1');"
      "INSERT INTO events (event_body) VALUES ('e');");

  ASSERT_TRUE(migrate());
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 10);
  EXPECT_EQ(db.query("SELECT value FROM settings")[0][0], "dvc_1");
  auto task = db.query("SELECT id, status, attempts, type, last_executed_step FROM task_track");
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(task[0],
            (std::vector<std::optional<std::string>>{"t1", "Done", "2", "Install", std::nullopt}));
  EXPECT_EQ(db.query_int("SELECT count(*) FROM notifications WHERE task_id = 't1'"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM updates"), 0);
}

TEST(DbMigrationTest, AtVersion10NothingChanges) {
  TempDatabase db;
  db.exec("INSERT INTO events (event_body) VALUES ('kept')");
  const auto before = db.query("SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 10);
  EXPECT_EQ(db.query("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM events"), 1);
}

TEST(DbMigrationTest, NewerDatabaseIsRefusedAndLeftAlone) {
  TempDatabase db(/*migrate=*/false);
  db.exec("PRAGMA user_version = 12");
  auto st = migrate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), DbErrorKind::MigrationTooHigh);
  EXPECT_EQ(st.error().display(),
            "Attempt to migrate a database with a migration number that is too high");
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 12);
  EXPECT_TRUE(table_names(db).empty());
}

TEST(DbMigrationTest, FailingStepRollsBackTheWholeRun) {
  struct Case {
    const char* name;
    const char* setup;  // run on a fresh file before migrating
    std::vector<std::string_view> steps;
    int version_after;
    std::vector<std::string> tables_after;
    std::string_view display;  // the step, then SQLite's own message as its cause
  };
  const std::vector<std::string_view> all(migrations().begin(), migrations().end());
  const Case cases[] = {
      {"version 1 with task_track already present",
       "CREATE TABLE IF NOT EXISTS events (event_body TEXT);"
       "CREATE TABLE IF NOT EXISTS notifications (result_body TEXT);"
       "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TABLE task_track (id TEXT PRIMARY KEY); PRAGMA user_version = 1;",
       all,
       1,
       {"events", "notifications", "settings", "task_track"},
       "Migration step 2 failed: table task_track already exists (code 1)"},
      {"third step of three fails after two succeeded",
       "",
       {"CREATE TABLE a (x)", "CREATE TABLE b (x)", "INSERT INTO missing VALUES (1)"},
       0,
       {},
       "Migration step 3 failed: no such table: missing (code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDatabase db(/*migrate=*/false);
    db.exec(c.setup);
    auto st = migrate(c.steps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), DbErrorKind::Sqlite);
    EXPECT_EQ(st.error().display(), c.display);
    // Passed on as a plain error, the chain stays whole.
    const core::Error plain = st.error();
    EXPECT_EQ(plain.display(), c.display);
    ASSERT_NE(plain.cause(), nullptr);
    EXPECT_EQ(plain.message(), c.display.substr(0, c.display.find(':')));
    EXPECT_EQ(db.query_int("PRAGMA user_version"), c.version_after);
    EXPECT_EQ(table_names(db), c.tables_after);
    // Step 2's column of notifications must not have stayed either.
    if (c.version_after == 1) {
      EXPECT_EQ(db.query_int("SELECT count(*) FROM pragma_table_info('notifications')"), 1);
    }
  }
}

TEST(DbPoolTest, KeepsTenConnectionsAndTimesOutTheEleventhCheckout) {
  auto options = quarn::testing::test_pool_options();
  options.checkout_timeout = 300ms;
  TempDatabase db(true, options);
  EXPECT_EQ(testing::open_connections(), 10u);

  std::vector<Connection> held;
  for (int i = 0; i < 10; ++i) {
    auto c = i % 2 == 0 ? read_connection() : write_connection();
    ASSERT_TRUE(c) << c.error().display();
    held.push_back(std::move(*c));
  }
  const auto start = std::chrono::steady_clock::now();
  auto eleventh = read_connection();
  ASSERT_FALSE(eleventh);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(eleventh.error().kind(), DbErrorKind::Timeout);
  EXPECT_EQ(eleventh.error().display().rfind("timed out waiting for connection", 0), 0u);

  // A waiting checkout gets the connection handed back meanwhile.
  auto waiter = std::async(std::launch::async, [] { return write_connection().ok(); });
  std::this_thread::sleep_for(50ms);
  held.pop_back();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(testing::open_connections(), 10u);
}

TEST(DbPoolTest, ExceptionInsideACheckoutPoisonsEveryLaterCheckout) {
  auto options = quarn::testing::test_pool_options();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  options.on_checkout = [armed] {
    if (armed->exchange(false)) throw std::runtime_error("crash inside a checkout");
  };
  TempDatabase db(true, options);
  armed->store(true);
  EXPECT_THROW((void)write_connection(), std::runtime_error);
  for (bool write : {true, false}) {
    auto c = write ? write_connection() : read_connection();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), DbErrorKind::PoisonedLock);
    EXPECT_EQ(c.error().display(),
              "failed to acquire lock on db pool: poisoned lock: another task failed inside");
  }
}

// A file the pool can never use ends the wait at once, with SQLite's text and the file's path,
// and stays fatal for every later checkout without a second attempt.
TEST(DbPoolTest, FilesThatRetryingCannotMendAreFatalAtOnce) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& dir);
    const char* sqlite_text;
  } cases[] = {
      {"missing folder", [](const std::filesystem::path&) {}, "unable to open database file"},
      {"header overwritten",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir);
         std::FILE* f = std::fopen((dir / "KIVLumoAgent.db").c_str(), "wb");
         const std::string junk(8192, 'x');
         std::fwrite(junk.data(), 1, junk.size(), f);
         std::fclose(f);
       },
       "file is not a database"},
      {"a folder in the file's place",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "KIVLumoAgent.db");
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto dir = root.path() / "data";
    c.prepare(dir);
    ScopedEnv env("KIV_DATA_DIR", dir.string());
    auto options = quarn::testing::test_pool_options();
    options.checkout_timeout = 10s;
    testing::reset_pool(options);
    quarn::testing::CaptureLogger log;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      const auto start = std::chrono::steady_clock::now();
      try {
        (void)read_connection();
        ADD_FAILURE() << "no fatal error";
      } catch (const core::Panic& p) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(p.message().rfind("Unable to start sqlite pool: ", 0), 0u) << p.message();
        EXPECT_NE(p.message().find((dir / "KIVLumoAgent.db").string()), std::string::npos)
            << p.message();
        EXPECT_NE(p.message().find(c.sqlite_text), std::string::npos) << p.message();
        EXPECT_EQ(p.message().find(kTimeoutText), std::string::npos) << p.message();
      }
    }
    EXPECT_EQ(log.count("Unable to start sqlite pool: "), 1u);
    testing::reset_pool();
  }
}

TEST(DbPoolTest, UnfinishedTransactionsAreRolledBack) {
  TempDatabase db;
  {
    auto conn = write_connection();
    ASSERT_TRUE(conn);
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec_batch("INSERT INTO events (event_body) VALUES ('dropped')"));
  }  // transaction dropped without commit
  {
    auto conn = write_connection();
    ASSERT_TRUE(conn);
    // Left open by hand: the pool must not hand it to the next user half-done.
    ASSERT_TRUE(conn->exec_batch("BEGIN; INSERT INTO events (event_body) VALUES ('left open')"));
  }
  EXPECT_EQ(db.query_int("SELECT count(*) FROM events"), 0);
  for (int i = 0; i < 10; ++i) {
    auto conn = read_connection();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->in_transaction());
  }
}

TEST(DbPoolTest, ExpiredConnectionsAreReplacedAtCheckout) {
  auto options = quarn::testing::test_pool_options();
  options.max_lifetime = 0ms;
  TempDatabase db(true, options);
  for (int i = 0; i < 30; ++i) {
    auto conn = i % 3 == 0 ? write_connection() : read_connection();
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_EQ(user_version(*conn).value_or(-1), 10);
  }
  EXPECT_LE(testing::open_connections(), 10u);
}

TEST(DbStatementTest, RefusesValuesOutsideTheirRange) {
  TempDatabase db;
  auto conn = write_connection();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT ?1, ?2, ?3");
  ASSERT_TRUE(stmt);
  auto big = stmt->bind_u64(1, std::uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), DbErrorKind::Conversion);
  ASSERT_TRUE(stmt->bind(1, std::int64_t{3000000000}));
  ASSERT_TRUE(stmt->bind_null(2));
  ASSERT_TRUE(stmt->bind(3, "x"));
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->int32(0).error().kind(), DbErrorKind::Conversion);
  EXPECT_EQ(stmt->int64(0).value_or(0), 3000000000);
  EXPECT_FALSE(stmt->text(1));
  EXPECT_EQ(stmt->optional_text(1).value_or("?"), std::nullopt);
  EXPECT_FALSE(stmt->int64(2));

  // A second statement in a prepared text would be silently dropped: refused instead.
  EXPECT_FALSE(conn->prepare("SELECT 1; DELETE FROM events"));
  EXPECT_TRUE(conn->prepare("SELECT 1;"));
}

// Statements are kept per connection by their text: a text in use is prepared apart for a
// second user, a returned one comes back reset with no bindings, and a text is read only as far
// as its view goes.
TEST(DbStatementTest, CachedStatementsAreLentOneAtATimeAndComeBackClean) {
  TempDatabase db;
  auto conn = write_connection();
  ASSERT_TRUE(conn);
  const std::string sql = "SELECT ?1";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = conn->prepare(sql);
    auto second = conn->prepare(sql);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->bind(1, "one"));
    ASSERT_TRUE(second->bind(1, "two"));
    ASSERT_TRUE(first->step().value_or(false));
    ASSERT_TRUE(second->step().value_or(false));
    EXPECT_EQ(first->text(0).value_or("?"), "one");
    EXPECT_EQ(second->text(0).value_or("?"), "two");
  }
  auto again = conn->prepare(sql);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_TRUE(again->is_null(0)) << "bindings of an earlier use are cleared";

  const std::string longer = "SELECT 7; DELETE FROM events";
  auto part = conn->prepare(std::string_view(longer).substr(0, 8));
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->step().value_or(false));
  EXPECT_EQ(part->int64(0).value_or(0), 7);
}

// Statements are also found by where their text lies: a text changed in place (same address and
// size, as a reused buffer has) still gets the statement of what it says now.
TEST(DbStatementTest, TextChangedInPlaceGetsItsOwnStatement) {
  TempDatabase db;
  auto conn = write_connection();
  ASSERT_TRUE(conn);
  std::string sql = "SELECT 0";
  for (char digit : {'1', '2', '1', '3', '2'}) {
    SCOPED_TRACE(digit);
    sql.back() = digit;
    auto stmt = conn->prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->int64(0).value_or(0), digit - '0');
  }
}

// A checkout hands an idle connection out as it is (no statement to check it), and a statement
// text is prepared once per connection however many checkouts run it.
TEST(DbPoolTest, CheckoutRunsNothingAndATextIsPreparedOncePerConnection) {
  TempDatabase db;
  sqlite3* handle = nullptr;
  {
    auto conn = write_connection();
    ASSERT_TRUE(conn);
    handle = conn->handle();
  }
  std::vector<std::string> ran;
  auto on_statement = [](unsigned, void* out, void* stmt, void*) {
    static_cast<std::vector<std::string>*>(out)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  ASSERT_EQ(sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, on_statement, &ran), SQLITE_OK);
  constexpr std::string_view kText = "SELECT count(*) FROM events";
  for (bool write : {true, false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto conn = write ? write_connection() : read_connection();
    ASSERT_TRUE(conn);
    // The connection just handed back is the next one out.
    ASSERT_EQ(conn->handle(), handle);
    auto stmt = conn->prepare(kText);
    ASSERT_TRUE(stmt);
    EXPECT_TRUE(stmt->step().value_or(false));
  }
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  EXPECT_EQ(ran, std::vector<std::string>(3, std::string(kText)));

  int prepared = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr;
       s = sqlite3_next_stmt(handle, s)) {
    if (kText == sqlite3_sql(s)) ++prepared;
  }
  EXPECT_EQ(prepared, 1);
}

TEST(DbStatementTest, ForEachRowFailsOnlyWhenTheQueryCannotStart) {
  TempDatabase db;
  // json('x') fails when the row holding it is computed.
  struct Case {
    const char* sql;
    bool ok;
    std::vector<std::int64_t> read;
  };
  const Case cases[] = {
      {"SELECT value FROM json_each('[1,2,3]')", true, {1, 2, 3}},
      {"SELECT CASE WHEN value = 1 THEN json('x') ELSE value END FROM json_each('[1,2,3]')",
       false,
       {}},
      {"SELECT CASE WHEN value = 3 THEN json('x') ELSE value END FROM json_each('[1,2,3]')",
       true,
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto conn = read_connection();
    ASSERT_TRUE(conn);
    auto stmt = conn->prepare(c.sql);
    ASSERT_TRUE(stmt);
    std::vector<std::int64_t> read;
    auto st = stmt->for_each_row([&] {
      read.push_back(stmt->int64(0).value_or(-1));
      return true;
    });
    EXPECT_EQ(st.ok(), c.ok);
    EXPECT_EQ(read, c.read);
  }

  // The callback ends the rows early.
  auto conn = read_connection();
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT value FROM json_each('[1,2,3]')");
  ASSERT_TRUE(stmt);
  int calls = 0;
  EXPECT_TRUE(stmt->for_each_row([&] { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(DbTimestampTest, FormatsAndParsesTheTimeColumnForm) {
  using namespace std::chrono;
  const auto t = sys_days(2025y / January / 31) + 23h + 59min + 59s + 700ms;
  EXPECT_EQ(format_timestamp(t), "2025-01-31 23:59:59");
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01 00:00:00");
  EXPECT_EQ(parse_timestamp("2025-01-31 23:59:59"), floor<seconds>(t));
  for (const char* bad : {"", "2025-01-31T23:59:59", "2025-02-30 00:00:00", "2025-01-31 24:00:00",
                          "2025-1-31 23:59:59", "2025-01-31 23:59:59.5", "abcd-ef-gh ij:kl:mn"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_timestamp(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace quarn::store::db::db_pool
