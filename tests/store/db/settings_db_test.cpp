#include "store/db/settings_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <utility>

#include "core/crypto/device_keypair.h"
#include "core/shown_text.h"
#include "net/manifest.h"
#include "store/commands/settings_commands.h"
#include "store/db/manifest_address.h"
#include "store/db/settings_defaults.h"
#include "store/db/settings_rules.h"
#include "store/db/settings_table.h"
#include "support/core/access_lists.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"
#include "support/store/temp_database.h"

namespace quarn::store::db::settings_db {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;

class SettingsDbTest : public ::testing::Test {
 protected:
  // The stored value of a key (none: no row or NULL). Keys here are fixed test texts.
  std::optional<std::string> stored(const std::string& key) {
    auto rows = db_.query("SELECT value FROM settings WHERE key = '" + key + "'");
    if (rows.empty()) return std::nullopt;
    return rows[0][0];
  }
  void put(const std::string& key, const std::string& value) { ASSERT_TRUE(set(key, value)); }

  TempDatabase db_;
};

TEST_F(SettingsDbTest, ValidateAndSetChecksEveryKeyAndStoresTheTextAsGiven) {
  // The data folder itself is no download location; a folder of its own inside it is.
  const std::string data = db_.dir().string();
  std::filesystem::create_directories(db_.dir() / "Downloads");
  const std::string folder = (db_.dir() / "Downloads").string();
  const std::string missing = (db_.dir() / "missing").string();
  const std::string file = (db_.dir() / "KIVLumoAgent.db").string();
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::string kMaxEvents = "Invalid max_events, expects an int in the range 1..=255, got: ";
  const std::string kMaxNotifications =
      "Invalid max_notifications, expects an int in the range 1..=65535, got: ";
  const std::string kLocation = "Invalid download location, expects absolute path, got: ";
  const std::string above = db_.dir().parent_path().string();
  const std::string kUrl = "Invalid url, expects a valid url, got: ";
  const std::string kDorvaleScheme = "Invalid dorvale_url, expects an http or https URL, got: ";
  const std::string kSocketsScheme = "Invalid sockets_url, expects a ws or wss URL, got: ";
  const std::string kDebounce = "Invalid max_events_debounce, expects a Duration, got: ";
  const std::string kLevel =
      "Invalid log_level, expects one of 'Off, Error, Warn, Info, Debug, Trace', got: ";
  const std::string kProvider =
      "Invalid log_provider, expects one of 'Terminal, File, WinEventViewer', got: ";
  const std::string kChannel =
      "Invalid release_channel, expects a text other than '.' and '..', got: ";
  const std::string kChannelControls =
      "Invalid release_channel, expects a text without control characters, got: ";
  const Case cases[] = {
      {"download_location", folder, ""},
      {"download_location", folder + "/", ""},
      {"download_location", missing, kLocation + missing},
      {"download_location", file, kLocation + file},
      {"download_location", "Downloads", kLocation + "Downloads"},
      {"download_location", "", kLocation},
      {"download_location", "/", kLocation + "/"},
      {"download_location", "/etc", kLocation + "/etc"},
      {"download_location", "/usr/", kLocation + "/usr/"},
      {"download_location", "/lib", kLocation + "/lib"},
      {"download_location", "/tmp/../var", kLocation + "/tmp/../var"},
      {"download_location", above, kLocation + above},
      {"download_location", data, kLocation + data},
      {"download_location", "/usr/share", kLocation + "/usr/share"},
      {"max_events", "1", ""},
      {"max_events", "255", ""},
      {"max_events", "+7", ""},
      {"max_events", "0042", ""},
      {"max_events", "0", kMaxEvents + "0"},
      {"max_events", "256", kMaxEvents + "256"},
      {"max_events", " 7", kMaxEvents + " 7"},
      {"max_events", "-0", kMaxEvents + "-0"},
      {"max_events", "7.0", kMaxEvents + "7.0"},
      {"max_events", "+", kMaxEvents + "+"},
      {"max_events", "", kMaxEvents},
      {"max_events_debounce", R"({"secs": 60, "nanos": 0})", ""},
      {"max_events_debounce", " [1, 2000000000] ", ""},
      {"max_events_debounce", "60", kDebounce + "60"},
      {"max_events_debounce", R"({"secs":1})", kDebounce + R"({"secs":1})"},
      {"max_events_debounce", R"({"secs":1,"nanos":0} x)", kDebounce + R"({"secs":1,"nanos":0} x)"},
      {"max_events_debounce", R"([18446744073709551615,1000000000])",
       kDebounce + R"([18446744073709551615,1000000000])"},
      {"max_notifications", "65535", ""},
      {"max_notifications", "65536", kMaxNotifications + "65536"},
      {"max_notifications", "0", kMaxNotifications + "0"},
      {"keep_downloads_for_minutes", "18446744073709551615", ""},
      {"keep_downloads_for_minutes", "18446744073709551616",
       "Invalid keep_downloads_for_minutes, expects an integer, got: 18446744073709551616"},
      {"dorvale_url", "HTTPS://Backend.example.com/api", ""},
      {"dorvale_url", "not a url", kUrl + "not a url"},
      {"sockets_url", "wss://s.example.com/v2/device", ""},
      {"sockets_url", "s.example.com", kUrl + "s.example.com"},
      // A URL the agent could never use for that key is refused; what its connection reads the
      // same way is kept as given ("https:/h/" is "https://h/", as in a browser).
      {"dorvale_url", "htps://backend.example/", kDorvaleScheme + "htps://backend.example/"},
      {"dorvale_url", "wss://backend.example/", kDorvaleScheme + "wss://backend.example/"},
      {"dorvale_url", "mailto:ops@backend.example", kDorvaleScheme + "mailto:ops@backend.example"},
      {"dorvale_url", "https:/127.0.0.1/", ""},
      {"dorvale_url", "http://127.0.0.1:8080/api/", ""},
      {"sockets_url", "https://s.example.com/v2/device",
       kSocketsScheme + "https://s.example.com/v2/device"},
      {"sockets_url", "http://s.example.com/", kSocketsScheme + "http://s.example.com/"},
      {"sockets_url", "ws://127.0.0.1:4000/", ""},
      {"sockets_url", "WSS://S.example.com", ""},
      {"sockets_url", "wss://s.example.com:99999/", kUrl + "wss://s.example.com:99999/"},
      {"dorvale_url", "https://[v1.x]/", kUrl + "https://[v1.x]/"},
      {"new_connection_config", R"({"dorvale_url":"https://a.example/"})", ""},
      {"new_connection_config", "{}", ""},
      {"new_connection_config", R"({"sockets_url":"socket"})",
       "Could not parse new_connection_config: relative URL without a base: \"socket\" at line 1 "
       "column 23"},
      {"log_level", "debug", ""},
      {"log_level", "OFF", ""},
      {"log_level", "\\u0069nfo", ""},
      {"log_level", "verbose", kLevel + "verbose"},
      {"log_level", "in\"fo", kLevel + "in\"fo"},
      {"log_size", "0", ""},
      {"log_size", "ten", "Invalid log_size, expects an integer, got: ten"},
      {"log_provider", "File", ""},
      {"log_provider", "file", kProvider + "file"},
      {"log_provider", "Console", kProvider + "Console"},
      {"release_channel", "", ""},
      {"release_channel", "../../x?y", ""},
      // One path segment of the manifest's address: never the folder itself or the one above.
      {"release_channel", ".", kChannel + "."},
      {"release_channel", "..", kChannel + ".."},
      {"release_channel", "...", ""},
      {"release_channel", "v1.2", ""},
      {"release_channel", "%2e%2E", ""},
      {"release_channel", ".%2e", ""},
      // A value that goes into a header, a URL or a path holds no control characters.
      {"release_channel", "stable\r\nX-Evil: 1",
       "Invalid release_channel, expects a text without control characters, got: "
       "stable\\r\\nX-Evil: 1"},
      {"release_channel", std::string("be\0ta", 5),
       "Invalid release_channel, expects a text without control characters, got: be\\x00ta"},
      {"updater_release_channel", "beta\x7f",
       "Invalid updater_release_channel, expects a text without control characters, got: "
       "beta\\x7f"},
      {"download_location", folder + "\n",
       "Invalid download_location, expects a text without control characters, got: " + folder +
           "\\n"},
      // C1 controls too, as UTF-8 (U+0080 to U+009F): NEL ends a line for some readers, CSI
      // drives a terminal as ESC [ does. The characters right after them are text.
      {"release_channel",
       "beta\xc2\x85"
       "2026-01-01 INFO forged",
       "Invalid release_channel, expects a text without control characters, got: "
       "beta\\u{85}2026-01-01 INFO forged"},
      {"release_channel", "\xc2\x80", kChannelControls + "\\u{80}"},
      {"release_channel", "x\xc2\x9f", kChannelControls + "x\\u{9f}"},
      {"release_channel", "b\xc2\xa0ta\xc2\xbf\xe2\x80\xa8", ""},
      {"updater_release_channel",
       "beta\xc2\x9b"
       "31m",
       "Invalid updater_release_channel, expects a text without control characters, got: "
       "beta\\u{9b}31m"},
      {"download_location", folder + "\xc2\x85",
       "Invalid download_location, expects a text without control characters, got: " + folder +
           "\\u{85}"},
      {"dorvale_url",
       "https://h/\xc2\x85"
       "2026-01-01 INFO forged",
       kUrl + "https://h/\\u{85}2026-01-01 INFO forged"},
      {"dorvale_url",
       "https://h/?q=\xc2\x9b"
       "2J",
       kUrl + "https://h/?q=\\u{9b}2J"},
      {"sockets_url", "wss://h\xc2\x80x/", kUrl + "wss://h\\u{80}x/"},
      {"new_connection_config", "{\"dorvale_url\":\"https://a.example/\xc2\x85\"}",
       "Could not parse new_connection_config: control character in URL: "
       "\"https://a.example/\\u{85}\" at line 1 column 37"},
      // Every refusal shows the value escaped: a refused value cannot forge a line of the log.
      {"dorvale_url", "https://a.example/\r\nX: 1", kUrl + "https://a.example/\\r\\nX: 1"},
      {"dorvale_url", "https://h/\r2026-01-01 INFO forged line",
       kUrl + "https://h/\\r2026-01-01 INFO forged line"},
      {"sockets_url", "wss://h/\n2026-01-01 INFO forged\x1b[2J\xc2\x85",
       kUrl + "wss://h/\\n2026-01-01 INFO forged\\x1b[2J\\u{85}"},
      {"sockets_url", "https://h/\xe2\x80\xa8x", kSocketsScheme + "https://h/\\u{2028}x"},
      {"max_events", "5\n2026-01-01 INFO forged", kMaxEvents + "5\\n2026-01-01 INFO forged"},
      {"concurrent_scans", "0", ""},
      {"concurrent_scans", "-1", "Invalid concurrent_scans, expects an integer, got: -1"},
      {"socket_life_line_seconds", "1e3",
       "Invalid socket_life_line_seconds, expects an integer, got: 1e3"},
      {"telemetry_interval_seconds", "60", ""},
      {"telemetry_interval_seconds", "x",
       "Invalid telemetry_interval_seconds, expects an integer, got: x"},
      {"updater_release_channel", "beta", ""},
      {"updater_polling_interval_seconds", "3600", ""},
      {"updater_polling_interval_seconds", "1h",
       "Invalid updater_polling_interval_seconds, expects an integer, got: 1h"},
      // Not settable from outside, whatever the value: the error names the key only.
      {"proxy", "http://user:secret@proxy:8080", "Invalid key: proxy"},
      {"device_id", "dvc_00000000000000000000000000000000", "Invalid key: device_id"},
      {"device_keypair_pem", "secret", "Invalid key: device_keypair_pem"},
      {"has_registered_device_id", "x", "Invalid key: has_registered_device_id"},
      {"new_device_id", "x", "Invalid key: new_device_id"},
      {"concurrent_package_downloads", "5", "Invalid key: concurrent_package_downloads"},
      {"dorvale_public_key", "x", "Invalid key: dorvale_public_key"},
      {"dorvale_public_key_id", "x", "Invalid key: dorvale_public_key_id"},
      {"MAX_EVENTS", "5", "Invalid key: MAX_EVENTS"},
      {"max_events\n2026-01-01 INFO forged", "5",
       "Invalid key: max_events\\n2026-01-01 INFO forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    ASSERT_TRUE(remove(c.key));
    core::Status st = validate_and_set(c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().display();
      EXPECT_EQ(stored(c.key), c.value);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().display(), c.error);
      EXPECT_EQ(stored(c.key), std::nullopt);
    }
  }
}

// The agent makes, fills and deletes folders in the download location and lets console users
// into them: a location another account could change, anywhere on its way, is refused, and so is
// a link, however trusted the folder it leads to.
TEST_F(SettingsDbTest, ADownloadLocationAnotherAccountCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  namespace fs = std::filesystem;
  const fs::path base = db_.dir() / "locations";
  const auto folder = [&](const std::string& name, unsigned mode, unsigned owner = 0) {
    fs::create_directories(base / name);
    EXPECT_EQ(::chmod((base / name).c_str(), mode), 0);
    EXPECT_EQ(::chown((base / name).c_str(), owner, owner), 0);
    return (base / name).string();
  };
  fs::create_directories(base);
  const std::string own = folder("own", 0700);
  const std::string theirs = folder("theirs", 0700, 65534);
  const std::string group = folder("group", 0770);
  folder("open", 0777);
  const std::string below_open = folder("open/dl", 0700);
  folder("sticky", 01777);
  const std::string below_sticky = folder("sticky/dl", 0700);
  folder("their-sticky", 01777, 65534);
  const std::string below_their_sticky = folder("their-sticky/dl", 0700);
  fs::create_directory_symlink(own, base / "link");
  const std::string link = (base / "link").string();
  fs::create_directory_symlink(base, db_.dir() / "link-above");
  const std::string below_link = (db_.dir() / "link-above" / "own").string();
  const std::string inherits = folder("inherits", 0700);
  quarn::testing::set_access_list(inherits, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---",
                                  quarn::testing::ListKind::Default);

  // The refusal has one text, the one the backend's settings message logs; the command line's
  // check gives the reason after it.
  const std::string kLocation = "Invalid download location, expects absolute path, got: ";
  const struct {
    std::string location;
    std::string reason;  // empty: accepted
  } cases[] = {
      {own, ""},
      {below_sticky, ""},
      {theirs, "'" + theirs + "' belongs to another account (user id 65534)"},
      {group, "'" + group + "' may be written by other accounts (mode 0770)"},
      {below_open,
       "'" + (base / "open").string() + "' may be written by other accounts (mode 0777)"},
      {below_their_sticky,
       "'" + (base / "their-sticky").string() + "' belongs to another account (user id 65534)"},
      {link, "'" + link + "' is a link"},
      {below_link, "'" + (db_.dir() / "link-above").string() + "' is a link"},
      {inherits, "'" + inherits +
                     "' may be written by other accounts (its default access list lets user id "
                     "65534 write)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    ASSERT_TRUE(remove("download_location"));
    core::Status why = check_download_location_saying_why("download_location", c.location);
    core::Status st = validate_and_set("download_location", c.location);
    if (c.reason.empty()) {
      EXPECT_TRUE(why) << why.error().display();
      EXPECT_TRUE(st) << st.error().display();
    } else {
      ASSERT_FALSE(why);
      EXPECT_EQ(why.error().display(), kLocation + c.location + ": " + c.reason);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().display(), kLocation + c.location);
      EXPECT_EQ(stored("download_location"), std::nullopt);
    }
  }

  // At use, the same rule gives the reason.
  auto refused = open_download_location(theirs, platform::MissingFolders::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Download location '" + theirs + "' cannot be used: '" +
                                           theirs + "' belongs to another account (user id 65534)");
  auto protected_one = open_download_location("/etc", platform::MissingFolders::Refuse);
  ASSERT_FALSE(protected_one.ok());
  EXPECT_EQ(protected_one.error().display(),
            "Download location '/etc' cannot be used: it is the data folder, holds it or is a "
            "system folder");
}

// Whoever names a folder at the command line is told why it is refused; the reason, which holds
// the value's folders, is escaped as the value is.
TEST_F(SettingsDbTest, TheCommandLinesCheckOfADownloadLocationSaysWhy) {
  const std::string data = db_.dir().string();
  const std::string missing = (db_.dir() / "missing").string();
  const std::string file = (db_.dir() / "KIVLumoAgent.db").string();
  const std::string kLocation = "Invalid download location, expects absolute path, got: ";
  const std::string kProtected = "it is the data folder, holds it or is a system folder";
  const struct {
    std::string value;
    std::string refusal;
  } cases[] = {
      {"Downloads", kLocation + "Downloads: it is not an absolute path"},
      {"", kLocation + ": it is not an absolute path"},
      {missing, kLocation + missing + ": '" + missing + "': No such file or directory (2)"},
      {file, kLocation + file + ": '" + file + "' is not a folder"},
      {"/etc", kLocation + "/etc: " + kProtected},
      {data, kLocation + data + ": " + kProtected},
      // A line separator is no control character: the value passes the text check, and both the
      // value and the reason show it escaped.
      {data + "/a\xe2\x80\xa8"
              "b",
       kLocation + data + "/a\\u{2028}b: '" + data +
           "/a\\u{2028}b': No such file or directory (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    core::Status why = check_download_location_saying_why("download_location", c.value);
    ASSERT_FALSE(why);
    EXPECT_EQ(why.error().display(), c.refusal);
  }
}

TEST_F(SettingsDbTest, ValidateAndSetRefusesTheStoredValueAndKeepsTheOldOneOnRefusal) {
  ASSERT_TRUE(validate_and_set("release_channel", "beta"));
  // A refused value leaves the stored one as it was.
  ASSERT_FALSE(validate_and_set("release_channel", "stable\r\nX-Evil: 1"));
  EXPECT_EQ(stored("release_channel"), "beta");
  core::Status again = validate_and_set("release_channel", "beta");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Setting 'release_channel' already set to 'beta'");

  ASSERT_TRUE(validate_and_set("max_events", "50"));
  EXPECT_FALSE(validate_and_set("max_events", "0"));
  EXPECT_EQ(stored("max_events"), "50");

  // An empty stored value counts as unset, so storing it again is no repetition.
  put("updater_release_channel", "");
  EXPECT_TRUE(validate_and_set("updater_release_channel", ""));
}

TEST_F(SettingsDbTest, BasicOperations) {
  EXPECT_EQ(get("a"), std::nullopt);
  ASSERT_TRUE(set("a", "1"));
  ASSERT_TRUE(set("a", "2"));
  EXPECT_EQ(get("a"), "2");
  ASSERT_TRUE(insert_if_absent("a", "3"));
  ASSERT_TRUE(insert_if_absent("b", "4"));
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(get("b"), "4");
  ASSERT_TRUE(remove("a"));
  ASSERT_TRUE(remove("a"));  // already gone
  EXPECT_EQ(get("a"), std::nullopt);

  // Keys are exact; values are stored byte for byte (an SQL-looking text is only text).
  const std::string odd = "x'); DROP TABLE settings; --\n\xC3\xA9";
  ASSERT_TRUE(set("K", odd));
  EXPECT_EQ(get("K"), odd);
  EXPECT_EQ(get("k"), std::nullopt);

  // Empty, NULL and non-text values read as unset.
  db_.exec("INSERT INTO settings VALUES ('empty', ''), ('null', NULL), ('blob', X'35')");
  EXPECT_EQ(get("empty"), std::nullopt);
  EXPECT_EQ(get("null"), std::nullopt);
  EXPECT_EQ(get("blob"), std::nullopt);

  auto all = read_all();
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"K", odd}, {"b", "4"}, {"empty", ""}}));
}

TEST(SettingsDbNoSchemaTest, ReadsGiveNothingAndWritesReportSqlite) {
  TempDatabase db(/*migrate=*/false);
  EXPECT_EQ(get("max_events"), std::nullopt);
  EXPECT_EQ(read_setting(setting::concurrent_scans), 20u);
  for (core::Status st : {set("a", "b"), insert_if_absent("a", "b"), remove("a"),
                          validate_and_set("max_events", "5")}) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().display().find("no such table: settings"), std::string::npos)
        << st.error().display();
  }
  EXPECT_FALSE(read_all());
  EXPECT_FALSE(AgentSettings::load(true));
}

TEST_F(SettingsDbTest, SingleValueReadersFallBackToTheirDefaults) {
  EXPECT_EQ(read_setting(setting::concurrent_package_downloads), 3);
  EXPECT_EQ(read_setting(setting::concurrent_scans), 20u);
  put("concurrent_package_downloads", "300");
  put("concurrent_scans", "abc");
  EXPECT_EQ(read_setting(setting::concurrent_package_downloads), 3);
  EXPECT_EQ(read_setting(setting::concurrent_scans), 20u);
  put("concurrent_package_downloads", "+8");
  put("concurrent_scans", "0");
  EXPECT_EQ(read_setting(setting::concurrent_package_downloads), 8);
  EXPECT_EQ(read_setting(setting::concurrent_scans), 0u);
}

TEST_F(SettingsDbTest, LoadOnAnEmptyTableGivesDefaultsAndUnstoredIdentity) {
  auto a = AgentSettings::load(true);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_TRUE(std::regex_match(a->get(setting::device_id), std::regex("dvc_[0-9a-f]{32}")));
  EXPECT_FALSE(a->get(setting::has_registered_device_id));
  EXPECT_TRUE(core::crypto::read_device_keypair(a->get(setting::device_keypair_pem)));
  EXPECT_EQ(a->get(setting::download_location), db::default_download_location());
  EXPECT_EQ(a->get(setting::dorvale_url), db::default_dorvale_url());
  EXPECT_EQ(a->get(setting::sockets_url), db::default_sockets_url());
  EXPECT_EQ(a->get(setting::release_channel), "stable");
  EXPECT_EQ(a->get(setting::max_events), 100);
  EXPECT_EQ(a->get(setting::max_events_debounce), (Duration{1800, 0}));
  EXPECT_EQ(a->get(setting::max_notifications), 100);
  EXPECT_FALSE(a->get(setting::proxy));
  EXPECT_FALSE(a->get(setting::new_connection_config));
  EXPECT_FALSE(a->get(setting::keep_downloads_for_minutes));
  EXPECT_FALSE(a->get(setting::socket_life_line_seconds));
  EXPECT_FALSE(a->get(setting::telemetry_interval_seconds));

  // Generated values are never stored, so every load makes new ones.
  auto b = AgentSettings::load(true);
  ASSERT_TRUE(b);
  EXPECT_NE(a->get(setting::device_id), b->get(setting::device_id));
  EXPECT_NE(a->get(setting::device_keypair_pem), b->get(setting::device_keypair_pem));
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsDbTest, LoadReadsEveryStoredValue) {
  const std::string pem = db::generate_keypair_pem();
  db_.exec(
      "INSERT INTO settings VALUES ('device_id', 'dvc_old'), ('has_registered_device_id', "
      "'dvc_old'), ('download_location', '/srv/dl'), ('dorvale_url', 'https://b.example/api/'), "
      "('sockets_url', 'wss://s.example/ws'), ('proxy', 'http://u:p@proxy:3128'), "
      "('release_channel', 'beta'), ('max_events', '+7'), ('max_events_debounce', "
      "'{\"secs\": 60, \"nanos\": 1500000000}'), ('max_notifications', '65535'), "
      "('keep_downloads_for_minutes', '0'), ('socket_life_line_seconds', '600'), "
      "('telemetry_interval_seconds', '30'), ('new_connection_config', "
      "'{\"dorvale_url\":\"https://n.example/\"}'), ('unknown', 'x'), ('nothing', NULL)");
  put("device_keypair_pem", pem);
  auto s = AgentSettings::load(false);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->get(setting::device_id), "dvc_old");
  EXPECT_EQ(s->get(setting::has_registered_device_id), "dvc_old");
  EXPECT_EQ(s->get(setting::device_keypair_pem), pem);
  EXPECT_EQ(s->get(setting::download_location), std::filesystem::path("/srv/dl"));
  EXPECT_EQ(s->get(setting::dorvale_url).href(), "https://b.example/api/");
  EXPECT_EQ(s->get(setting::sockets_url).href(), "wss://s.example/ws");
  EXPECT_EQ(s->get(setting::proxy), "http://u:p@proxy:3128");
  EXPECT_EQ(s->get(setting::release_channel), "beta");
  EXPECT_EQ(s->get(setting::max_events), 7);
  EXPECT_EQ(s->get(setting::max_events_debounce), (Duration{61, 500000000}));
  EXPECT_EQ(s->get(setting::max_notifications), 65535);
  EXPECT_EQ(s->get(setting::keep_downloads_for_minutes), 0u);
  EXPECT_EQ(s->get(setting::socket_life_line_seconds), 600u);
  EXPECT_EQ(s->get(setting::telemetry_interval_seconds), 30u);
  ASSERT_TRUE(s->get(setting::new_connection_config));
  ASSERT_TRUE(s->get(setting::new_connection_config)->dorvale_url);
  EXPECT_EQ(s->get(setting::new_connection_config)->dorvale_url->href(), "https://n.example/");
  EXPECT_FALSE(s->get(setting::new_connection_config)->sockets_url);
}

TEST_F(SettingsDbTest, LoadKeepsEmptyTextsAndDefaultsUnreadableValues) {
  db_.exec(
      "INSERT INTO settings VALUES ('release_channel', ''), ('proxy', ''), ('max_events', ''), "
      "('max_events_debounce', '60'), ('max_notifications', '65536'), ('dorvale_url', 'nope'), "
      "('sockets_url', ''), ('telemetry_interval_seconds', '-1'), ('download_location', 'rel')");
  auto s = AgentSettings::load(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(setting::release_channel), "");
  EXPECT_EQ(s->get(setting::proxy), "");
  EXPECT_EQ(s->get(setting::max_events), 100);
  EXPECT_EQ(s->get(setting::max_events_debounce), (Duration{1800, 0}));
  EXPECT_EQ(s->get(setting::max_notifications), 100);
  EXPECT_EQ(s->get(setting::dorvale_url), db::default_dorvale_url());
  EXPECT_EQ(s->get(setting::sockets_url), db::default_sockets_url());
  EXPECT_FALSE(s->get(setting::telemetry_interval_seconds));
  EXPECT_EQ(s->get(setting::download_location), std::filesystem::path("rel"));  // taken unchecked
}

// The download location is read as the folder it names: "." and ".." resolved on the text, as
// the walk that opens it resolves them, so the paths built from it name the folder held.
TEST_F(SettingsDbTest, DownloadLocationIsReadWithDotsResolved) {
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/dl", "/srv/dl"},    {"/srv/new/dl/..", "/srv/new"}, {"/srv/./dl/", "/srv/dl"},
      {"/../srv/dl", "/srv/dl"}, {"/srv/dl/../../", "/"},
  };
  for (const auto& [stored, read] : cases) {
    SCOPED_TRACE(stored);
    db_.exec(std::string("INSERT OR REPLACE INTO settings VALUES ('download_location', '") +
             stored + "')");
    auto s = AgentSettings::load(false);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->get(setting::download_location), std::filesystem::path(read));
  }
}

TEST_F(SettingsDbTest, LoadLetsAPendingMigrationReplaceTheDeviceIdOnlyWhenAsked) {
  db_.exec(
      "INSERT INTO settings VALUES ('device_id', 'dvc_old'), ('has_registered_device_id', "
      "'dvc_reg'), ('new_device_id', 'dvc_new')");
  auto with = AgentSettings::load(true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->get(setting::device_id), "dvc_new");
  EXPECT_EQ(with->get(setting::has_registered_device_id), "dvc_new");

  auto without = AgentSettings::load(false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->get(setting::device_id), "dvc_old");
  EXPECT_EQ(without->get(setting::has_registered_device_id), "dvc_reg");

  // An empty new id is no migration (as for every other reader of it), never an empty device id.
  put("new_device_id", "");
  auto empty = AgentSettings::load(true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get(setting::device_id), "dvc_old");
}

TEST_F(SettingsDbTest, LoadDropsAnUnreadableConnectionConfig) {
  CaptureLogger logs;
  put("new_connection_config", "{");
  auto s = AgentSettings::load(true);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->get(setting::new_connection_config));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Could not parse new connection config: "));
  EXPECT_EQ(logs.records().at(0).target, "quarn::db::settings_db");
  EXPECT_EQ(stored("new_connection_config"), std::nullopt);
}

TEST_F(SettingsDbTest, ReleaseManifestUrlKeepsTheChannelInsideTheReleaseChannelsPath) {
  const std::string base(db::default_dorvale_url().href());
  struct Case {
    std::optional<std::string> dorvale_url;
    std::optional<std::string> channel;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, base + "v1/devices/release-channels/stable/manifest.json"},
      {std::nullopt, "", base + "v1/devices/release-channels/stable/manifest.json"},
      {std::nullopt, "beta", base + "v1/devices/release-channels/beta/manifest.json"},
      {"not a url", "beta", base + "v1/devices/release-channels/beta/manifest.json"},
      {"https://h.example/api", "stable",
       "https://h.example/v1/devices/release-channels/stable/manifest.json"},
      {"https://h.example/api/?q=1#f", "stable",
       "https://h.example/api/v1/devices/release-channels/stable/manifest.json"},
      {"https://h.example", "stable",
       "https://h.example/v1/devices/release-channels/stable/manifest.json"},
      // Dots and percent signs other than "." and ".." themselves stay one segment of their own.
      {"https://h.example/", "...",
       "https://h.example/v1/devices/release-channels/%2E%2E%2E/manifest.json"},
      {"https://h.example/", "v1.2",
       "https://h.example/v1/devices/release-channels/v1.2/manifest.json"},
      {"https://h.example/", "%2e",
       "https://h.example/v1/devices/release-channels/%252e/manifest.json"},
      {"https://h.example/", ".%2E",
       "https://h.example/v1/devices/release-channels/.%252E/manifest.json"},
      {"https://h.example/", "%2e.",
       "https://h.example/v1/devices/release-channels/%252e./manifest.json"},
      {"https://h.example/", "%2E%2e",
       "https://h.example/v1/devices/release-channels/%252E%252e/manifest.json"},
      {"https://h.example/", " ..",
       "https://h.example/v1/devices/release-channels/%20../manifest.json"},
      {"https://h.example/", "../x",
       "https://h.example/v1/devices/release-channels/..%2Fx/manifest.json"},
      {"https://h.example/", "a/b",
       "https://h.example/v1/devices/release-channels/a%2Fb/manifest.json"},
      {"https://h.example/", "?",
       "https://h.example/v1/devices/release-channels/%3F/manifest.json"},
      {"https://h.example/", "#x",
       "https://h.example/v1/devices/release-channels/%23x/manifest.json"},
      {"https://h.example/", "https://evil.example/",
       "https://h.example/v1/devices/release-channels/https%3A%2F%2Fevil.example%2F/manifest.json"},
      {"https://h.example/", "b\xC3\xA9ta 1.x~",
       "https://h.example/v1/devices/release-channels/b%C3%A9ta%201.x~/manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dorvale_url.value_or("(none)") + " / " + c.channel.value_or("(none)"));
    ASSERT_TRUE(remove("dorvale_url"));
    ASSERT_TRUE(remove("release_channel"));
    if (c.dorvale_url) put("dorvale_url", *c.dorvale_url);
    if (c.channel) put("release_channel", *c.channel);
    auto url = release_manifest_url();
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(url->href(), c.expected);
    // Read again, as the server reads it, the address is the same: no segment resolves away.
    EXPECT_EQ(core::Url::parse(url->href()).value().href(), c.expected);
  }

  // "." and ".." written into the table by hand would name the release-channels folder or the
  // one above it: the address fails, and the update check with it.
  ASSERT_TRUE(remove("dorvale_url"));
  for (const std::string channel : {".", ".."}) {
    SCOPED_TRACE(channel);
    put("release_channel", channel);
    auto dots = release_manifest_url();
    ASSERT_FALSE(dots) << dots->href();
    EXPECT_EQ(dots.error().display(),
              "Url should not fail, expect is safe: Invalid release_channel, expects a text other "
              "than '.' and '..', got: " +
                  channel);
  }

  put("dorvale_url", "mailto:someone");
  auto refused = release_manifest_url();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Url should not fail, expect is safe"))
      << refused.error().display();
}

// The manifest request goes where the URL standard resolves the release path against the base:
// the base's path as written ("..%2f" a segment, "%zz", a lone "%", "|", "[" and "]" kept) and
// its serialised host on the connection and in the Host header.
TEST_F(SettingsDbTest, TheManifestIsRequestedWhereTheStandardResolvesTheBase) {
  struct Case {
    const char* dorvale_url;
    const char* connection_host;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"http://h.test/a/..%2f/b", "h.test", "h.test",
       "/a/..%2f/v1/devices/release-channels/stable/manifest.json?os=windows"},
      {"https://h.test/%zz/%/|x|[y]/?q={z}#f", "h.test", "h.test",
       "/%zz/%/|x|[y]/v1/devices/release-channels/stable/manifest.json?os=windows"},
      {"https://a{b.com:8443/", "a{b.com", "a{b.com:8443",
       "/v1/devices/release-channels/stable/manifest.json?os=windows"},
      {"http://A`B.com/api", "a`b.com", "a`b.com",
       "/v1/devices/release-channels/stable/manifest.json?os=windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dorvale_url);
    ASSERT_TRUE(validate_and_set("dorvale_url", c.dorvale_url));
    auto url = release_manifest_url();
    ASSERT_TRUE(url) << url.error().display();
    quarn::testing::FakeHttpTransport http;
    net::HttpClientConfig config;
    config.timeout = std::chrono::seconds(5);
    const platform::SystemProxy direct;
    // The fake's answer carries no signature: the poll fails after its request.
    EXPECT_FALSE(net::poll_manifest(*url, std::nullopt, config, direct));
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].host, c.connection_host);
    ASSERT_NE(requests[0].header("Host"), nullptr);
    EXPECT_EQ(*requests[0].header("Host"), c.host_header);
  }
}

// Each stored text a reading refuses (and replaces with its default) is said once at start,
// shown escaped, with what is used instead; the table keeps it as it is.
TEST_F(SettingsDbTest, RefusedStoredSettingsAreSaidWithWhatIsUsedInsteadAndKept) {
  const std::string builtin_api = db::default_dorvale_url().href();
  const std::string builtin_ws = db::default_sockets_url().href();
  struct Case {
    std::string key;
    std::string stored;
    std::string line;  // empty: the text reads, nothing is said
  };
  const Case cases[] = {
      {"dorvale_url", "https://a\xC2\x85.example/",
       "Invalid stored dorvale_url: control character in URL, got: https://a\\u{85}.example/; "
       "using the built-in " +
           builtin_api},
      {"sockets_url",
       "wss://s.example/\xC2\x9B"
       "31m\r\n/v2/device",
       "Invalid stored sockets_url: control character in URL, got: "
       "wss://s.example/\\u{9b}31m\\r\\n/v2/device; using the built-in " +
           builtin_ws},
      {"dorvale_url", "https://a.example/\xFF",
       "Invalid stored dorvale_url: URL is not UTF-8, got: https://a.example/\\xff; using the "
       "built-in " +
           builtin_api},
      {"dorvale_url", "nope",
       "Invalid stored dorvale_url: relative URL without a base, got: nope; using the built-in " +
           builtin_api},
      {"max_events", "300",
       "Invalid stored max_events: expects an int in the range 0..=255, got: 300; using the "
       "default 100"},
      {"concurrent_package_downloads", "three\xC2\x85",
       "Invalid stored concurrent_package_downloads: expects an int in the range 0..=255, got: "
       "three\\u{85}; using the default 3"},
      {"log_size", "10 MB",
       "Invalid stored log_size: expects an int in the range 0..=18446744073709551615, got: 10 "
       "MB; using the default 10485760"},
      {"telemetry_interval_seconds", "-1",
       "Invalid stored telemetry_interval_seconds: expects an int in the range "
       "0..=18446744073709551615, got: -1; using none, as when it is not set"},
      // What reads is not mentioned: a URL of any scheme, "+7", an empty text (no row), a key
      // without a reading of its own, and what the logger's start says itself.
      {"dorvale_url", "ftp://files.example/", ""},
      {"max_events", "+7", ""},
      {"max_notifications", "", ""},
      {"release_channel", "be\xC2\x85ta", ""},
      {"log_level", "loud", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + core::shown_escaped(c.stored));
    db_.exec("DELETE FROM settings");
    put(c.key, c.stored);
    CaptureLogger logs;
    report_refused_stored_settings();
    if (c.line.empty()) {
      EXPECT_TRUE(logs.records().empty()) << logs.records().at(0).message;
    } else {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_EQ(logs.records()[0].level, logger::Level::Error);
      EXPECT_EQ(logs.records()[0].message, c.line);
    }
    EXPECT_EQ(stored(c.key), c.stored);
  }

  // Several at once, each on its line, in the table's order; a duration in the JSON reader's
  // own words.
  db_.exec("DELETE FROM settings");
  put("max_events_debounce", "60");
  put("sockets_url", "wss://\xC2\x85/");
  put("dorvale_url", "https://\xC2\x85/");
  put("max_events", "x");
  CaptureLogger logs;
  report_refused_stored_settings();
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[0].message.starts_with("Invalid stored dorvale_url: "));
  EXPECT_TRUE(records[1].message.starts_with("Invalid stored sockets_url: "));
  EXPECT_TRUE(records[2].message.starts_with("Invalid stored max_events: "));
  EXPECT_TRUE(std::regex_match(records[3].message,
                               std::regex("Invalid stored max_events_debounce: .+, got: 60; using "
                                          "the default of 1800 seconds")))
      << records[3].message;
  EXPECT_EQ(records[0].target, "quarn::db::settings_db");
}

TEST_F(SettingsDbTest, LogSettingsFallBackToDefaultsWithAnErrorForUnreadableKinds) {
  CaptureLogger logs;
  LogSettings none = read_log_settings();
  EXPECT_EQ(none.provider, logger::LogProvider::WinEventViewer);
  EXPECT_EQ(none.level, logger::Level::Info);
  EXPECT_EQ(none.size, 10485760u);
  EXPECT_TRUE(logs.records().empty());

  put("log_provider", "Console");
  put("log_level", "loud");
  put("log_size", "abc");
  LogSettings bad = read_log_settings();
  EXPECT_EQ(bad.provider, logger::LogProvider::WinEventViewer);
  EXPECT_EQ(bad.level, logger::Level::Info);
  EXPECT_EQ(bad.size, 10485760u);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Invalid log_provider: "));
  EXPECT_TRUE(logs.contains(logger::Level::Error, ", using default"));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Invalid log_level: "));
  EXPECT_EQ(logs.count("log_size"), 0u);

  put("log_provider", "File");
  put("log_level", "debug");
  put("log_size", "+4096");
  LogSettings good = read_log_settings();
  EXPECT_EQ(good.provider, logger::LogProvider::File);
  EXPECT_EQ(good.level, logger::Level::Debug);
  EXPECT_EQ(good.size, 4096u);
}

}  // namespace
}  // namespace quarn::store::db::settings_db
