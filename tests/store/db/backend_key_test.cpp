// The backend key as the store keeps it: the settings read from the database file on a
// read-only connection of their own, and handed down to the signing code.

#include "store/db/backend_key.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/data_dir.h"
#include "net/dorvale_public_key.h"
#include "store/db/init.h"
#include "store/db/settings_db.h"
#include "support/core/temp_dir.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::backend_key {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

// A settings value as the test stores it: text, NULL, or a blob (not text).
struct Stored {
  enum Kind { Text, Null, Blob } kind = Text;
  std::string text;
};

// A data folder whose database file the test writes with plain SQLite, behind the store's back.
class StoredSettingTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return core::data_dir::database_file(); }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  void store(const std::string& key, const Stored& value) {
    exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value TEXT)");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    switch (value.kind) {
      case Stored::Text:
        sqlite3_bind_text(st, 2, value.text.data(), static_cast<int>(value.text.size()),
                          SQLITE_TRANSIENT);
        break;
      case Stored::Null:
        sqlite3_bind_null(st, 2);
        break;
      case Stored::Blob:
        sqlite3_bind_blob(st, 2, "blob", 4, SQLITE_TRANSIENT);
        break;
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void store(const std::string& key, const std::string& text) {
    store(key, Stored{Stored::Text, text});
  }

  TempDir dir_;
  ScopedEnv env_{"KIV_DATA_DIR", dir_.path().string()};
};

TEST_F(StoredSettingTest, ReadsTextRowsAndNothingElse) {
  EXPECT_EQ(stored_setting("proxy"), std::nullopt);
  EXPECT_FALSE(fs::exists(db_path())) << "reading must never create the database file";

  exec("CREATE TABLE other (x)");
  EXPECT_EQ(stored_setting("proxy"), std::nullopt) << "no settings table";

  store("text", "value");
  store("empty", "");
  store("null", Stored{Stored::Null, ""});
  store("blob", Stored{Stored::Blob, ""});
  const struct {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"text", "value"},         {"empty", ""},
      {"null", std::nullopt},    {"blob", std::nullopt},
      {"missing", std::nullopt}, {"TEXT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored_setting(c.key), c.expected);
  }
}

TEST_F(StoredSettingTest, ReadsAWalDatabaseWhileAWriterHoldsIt) {
  exec("PRAGMA journal_mode=WAL");
  store("dorvale_public_key_id", "from-wal");
  // Keep a writer connection open with an uncheckpointed change in the WAL.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA wal_autocheckpoint=0; UPDATE settings SET value = "
                         "'changed' WHERE key = 'dorvale_public_key_id'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(stored_setting("dorvale_public_key_id"), "changed");
  sqlite3_close(writer);
  EXPECT_EQ(stored_setting("dorvale_public_key_id"), "changed");
}

// The agent's start hands the stored key down: the signing code then uses the settings.
TEST(BackendKeyHandDown, TheStartMakesTheSigningCodeReadTheStore) {
  quarn::testing::TempDatabase db(/*migrate=*/false);
  // Undo what the test database did, so only the start below can install the source.
  net::sigv4::set_key_setting_source(nullptr);
  init_database([](const settings_db::LogSettings&) {});
  ASSERT_TRUE(settings_db::set("dorvale_public_key_id", "kid-from-the-store").ok());
  net::sigv4::testing::reset_dorvale_public_key();
  EXPECT_EQ(net::sigv4::dorvale_public_key_id(), "kid-from-the-store");
  net::sigv4::testing::reset_dorvale_public_key();
}

}  // namespace
}  // namespace quarn::store::db::backend_key
