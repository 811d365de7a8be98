#pragma once

// The settings table: every setting of the agent is one row (key, text value). There is no
// configuration file. Values are stored exactly as given and parsed when read; a key without a
// row takes its built-in default or counts as unset.
//
// Every operation is synchronous (it blocks on SQLite) and borrows one pooled connection for one
// statement. Writes that come from outside (the backend's settings message, the command line) go
// through `validate_and_set`, which knows every settable key, its format and its error text.
//
// Secrets: "device_keypair_pem" holds the device's private key and "proxy" may hold proxy
// credentials. Nothing here logs a value, and no error text carries the value of a key that
// `validate_and_set` refuses.

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "logger/logger.h"
#include "websockets/settings_messages.h"

namespace quarn::db::settings_db {

inline constexpr std::string_view kTable = "settings";

// ---- value formats ----

// An unsigned decimal of the width of T: digits only, optionally after one "+", fitting in T.
// "0", "+7" and "0042" read; "", "+", " 7", "-0" and "7.0" do not.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

// A span of time with whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  // The same span as std::chrono nanoseconds, capped at the largest value they hold (about 292
  // years).
  std::chrono::nanoseconds to_nanoseconds() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// A JSON duration: {"secs": u64, "nanos": u32} or [secs, nanos], both required; nanoseconds of a
// second or more carry into the seconds (an overflow is an error). White space may surround the
// value, nothing else may follow it. The error is the JSON reader's text.
Result<Duration> parse_duration(std::string_view text);

// A level name: the text is decoded as the contents of a JSON string, then compared with OFF,
// ERROR, WARN, INFO, DEBUG and TRACE ignoring ASCII case.
Result<log::Level> parse_log_level(std::string_view text);

// A logger kind: decoded like a level name, then exactly "Terminal", "File" or "WinEventViewer".
Result<log::LogProvider> parse_log_provider(std::string_view text);

// ---- the table ----

// The value of `key`. None when the row is missing, its value is NULL, not text or empty, and on
// every failure (nothing is logged, so a failure cannot be told from an unset key).
std::optional<std::string> get(std::string_view key);

// Inserts the row or replaces its value, without any check. Errors: checkout or SQLite.
Status set(std::string_view key, std::string_view value);

// Inserts the row when the key has none; an existing row keeps its value (success).
Status insert_if_absent(std::string_view key, std::string_view value);

// Deletes the key's row; a key without a row is success. (The spec's `settings_db::delete`.)
Status remove(std::string_view key);

// Checks a setting from outside and stores it as given. Refuses a key that is not settable
// ("Invalid key: " + key), a value that does not fit the key's format ("Invalid <key>, expects
// ..., got: " + value), and a value equal to the stored one ("Setting '<key>' already set to
// '<value>'"); a refused value leaves the table unchanged. Otherwise the error of `set`.
Status validate_and_set(std::string_view key, std::string_view value);

// Every row whose key and value are texts, by key ("SELECT key, value FROM settings"). Rows that
// cannot be read are left out; a failure while stepping ends the reading with the rows so far.
// Errors: checkout, prepare, query.
Result<std::map<std::string, std::string>> read_all();

// Number of background download workers: `concurrent_package_downloads` as an unsigned 8-bit
// number, else 3. Never fails.
std::uint8_t concurrent_package_downloads();

// True for a folder that must not be the download location (the agent makes, fills and deletes
// folders there): the root folder, the data folder or a folder that holds it, a system folder
// or anything below one (/bin, /boot, /dev, /etc, /lib*, /proc, /root, /run, /sbin, /sys, /usr,
// /var; a folder inside the data folder excepted), and the shared folders /home, /media, /mnt,
// /opt, /srv and /tmp themselves. Judged by the path as written and by the folder it resolves
// to. Such a `download_location` is refused as a setting, and the clean-up does not work there.
bool is_protected_download_location(const std::filesystem::path& path);

// Number of scans that may run at once: `concurrent_scans` as an unsigned 64-bit number, else
// 20. Never fails.
std::uint64_t concurrent_scans();

// The release manifest's address: the base `dorvale_url` (the built-in one when unset or not a
// URL), then "v1/devices/release-channels/" resolved against it, then the release channel
// (`release_channel`, "stable" when unset) as ONE percent-encoded path segment and
// "manifest.json". A channel text can never leave the release-channels path. Fails ("Url should
// not fail, expect is safe: " + the reason) only for a base that cannot take a relative path,
// such as "mailto:x".
Result<boost::urls::url> release_manifest_url();

// The three logger settings as init_database reads them. An unreadable `log_provider` or
// `log_level` is logged at ERROR ("Invalid log_provider: <reason>, using default") and takes its
// default; `log_size` falls back silently.
struct LogSettings {
  log::LogProvider provider = log::LogProvider::WinEventViewer;
  log::Level level = log::Level::Info;
  std::uint64_t size = 10485760;
};
LogSettings read_log_settings();

// ---- the settings record ----

// Every setting the agent's jobs read, with its default applied. A plain value: loaded whole and
// replaced whole. Holds the device's private key text: never log or print a whole record.
struct AgentSettings {
  std::string device_id;
  std::string device_keypair_pem;
  std::optional<std::string> has_registered_device_id;
  std::filesystem::path download_location;
  boost::urls::url dorvale_url;
  boost::urls::url sockets_url;
  std::optional<websockets::ConnectionConfig> new_connection_config;
  std::optional<std::string> proxy;  // as stored; may hold credentials
  std::string release_channel;
  std::uint8_t max_events = 100;
  Duration max_events_debounce{1800, 0};
  std::uint16_t max_notifications = 100;
  std::optional<std::uint64_t> keep_downloads_for_minutes;
  std::optional<std::uint64_t> socket_life_line_seconds;
  std::optional<std::uint64_t> telemetry_interval_seconds;

  // Reads the whole table in one statement and fills the record; absent or unreadable values
  // take their defaults (a missing device id or key pair is generated and NOT stored). With
  // `use_new_device_id`, a pending migration's `new_device_id` serves as both device_id and
  // has_registered_device_id. An unreadable `new_connection_config` is logged at ERROR, deleted
  // and left out. Fails only when the table cannot be read. Blocks.
  static Result<AgentSettings> load(bool use_new_device_id);
};

}  // namespace quarn::db::settings_db
