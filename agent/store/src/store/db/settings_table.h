#pragma once

// The agent's settings: one row each in the table below (`setting::...`), and nothing about a
// setting anywhere else but where it is used. A row gives
// - the key of the setting's row in the settings table (store/db/settings_db.h);
// - how the stored text reads: the typed value its readers get, with the default for a key
//   without a row and for a text that does not read (each reading function names its default);
// - the check a value from outside (the backend's settings message, the command line) must pass
//   before `validate_and_set` stores it, or none when it may not be set from outside;
// - for a reading that falls back to its default on a text it refuses, why it refuses one and
//   what it uses instead, which the start says (`report_refused_stored_settings`).
// The jobs read the settings through the agent's settings view (store/db/settings_view.h), which
// holds the rows of one moment; the start-up reads single rows (`read_setting`).
//
// Secrets: "device_keypair_pem" holds the device's private key and "proxy" may hold proxy
// credentials. Nothing here logs a value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"
#include "logger/logger.h"
#include "model/settings/settings_messages.h"
#include "store/db/settings_db.h"
#include "store/db/settings_rules.h"
#include "store/db/settings_values.h"

namespace quarn::store::db {

// Why a reading refuses a stored text, and what it gives instead.
struct StoredRefusal {
  std::string reason;   // "control character in URL", "expects an int in the range 0..=255"
  std::string instead;  // "the built-in wss://...", "the default 100"
};

// Why a stored text (not empty) does not read; none when it reads.
using Refusal = std::optional<StoredRefusal> (*)(std::string_view stored);

// One setting: its key, its reading and its check.
template <class T>
struct Setting {
  using Value = T;
  std::string_view key;
  // The value of the stored text; `stored` is null when the key has no row.
  T (*read)(const std::string* stored);
  // The check of a value from outside; null: the setting may not be set from outside.
  settings_db::Check check;
  // Why `read` refuses a stored text and falls back; null where it takes every text or where its
  // fallback is said elsewhere (the logger's kind and level, the connection configuration).
  Refusal refusal = nullptr;
};

// ---- how stored texts read ----

namespace settings_read {

// The text as stored; none without a row.
std::optional<std::string> text(const std::string* stored);
// The text as stored; empty without a row (the identity rows, which the settings record always
// completes: see AgentSettings::load).
std::string identity(const std::string* stored);
// The text as stored, else "stable".
std::string channel_or_stable(const std::string* stored);
// The path as stored (unchecked) with "." and ".." resolved on its text (never above the root,
// no separator left at its end), else the Downloads folder of the data folder. The folder the
// agent opens is found the same way (links are never followed there), so every path it builds
// from the location, those handed to a step's command among them, names that folder.
std::filesystem::path path_or_downloads(const std::string* stored);
// An absolute URL, else the built-in backend base URL (https, path "/").
core::Url url_or_builtin_dorvale(const std::string* stored);
// An absolute URL, else the built-in websocket URL (wss, path "/v2/device").
core::Url url_or_builtin_sockets(const std::string* stored);
// A connection configuration the JSON reader takes, else none.
std::optional<model::settings::ConnectionConfig> connection_config(const std::string* stored);
// A JSON duration, else 1,800 seconds.
settings_db::Duration duration_or_30_minutes(const std::string* stored);
// A level name, else Info.
logger::Level level_or_info(const std::string* stored);
// A logger kind, else WinEventViewer.
logger::LogProvider provider_or_event_viewer(const std::string* stored);

// An unsigned decimal of the width of T, else `Default`.
template <class T, T Default>
T unsigned_or(const std::string* stored) {
  if (stored == nullptr) return Default;
  return settings_db::parse_unsigned<T>(*stored).value_or(Default);
}

// An unsigned decimal of the width of T, else none.
template <class T>
std::optional<T> unsigned_opt(const std::string* stored) {
  if (stored == nullptr) return std::nullopt;
  return settings_db::parse_unsigned<T>(*stored);
}

// ---- why a stored text does not read ----

// The URL reader's reason ("control character in URL"), instead the built-in URL.
std::optional<StoredRefusal> refused_url_dorvale(std::string_view stored);
std::optional<StoredRefusal> refused_url_sockets(std::string_view stored);
// The JSON reader's reason, instead the default of 1,800 seconds.
std::optional<StoredRefusal> refused_duration(std::string_view stored);

// "expects an int in the range 0..=<largest of T>".
template <class T>
std::string unsigned_reading_expects() {
  return "expects an int in the range 0..=" + std::to_string(std::numeric_limits<T>::max());
}

// For unsigned_or: instead "the default <Default>".
template <class T, T Default>
std::optional<StoredRefusal> refused_unsigned(std::string_view stored) {
  if (settings_db::parse_unsigned<T>(stored)) return std::nullopt;
  return StoredRefusal{unsigned_reading_expects<T>(),
                       "the default " + std::to_string(static_cast<std::uint64_t>(Default))};
}

// For unsigned_opt: instead none, as without a row.
template <class T>
std::optional<StoredRefusal> refused_unsigned_opt(std::string_view stored) {
  if (settings_db::parse_unsigned<T>(stored)) return std::nullopt;
  return StoredRefusal{unsigned_reading_expects<T>(), "none, as when it is not set"};
}

}  // namespace settings_read

// ---- the table ----

namespace setting {

namespace read = settings_read;
using settings_db::accept_any;
using settings_db::check_connection_config;
using settings_db::check_download_location;
using settings_db::check_duration;
using settings_db::check_http_url;
using settings_db::check_log_level;
using settings_db::check_log_provider;
using settings_db::check_path_segment;
using settings_db::check_unsigned;
using settings_db::check_ws_url;
using settings_db::plain_text;

// The identity: made at the first start, never set from outside.
inline constexpr Setting<std::string> device_id{"device_id", &read::identity, nullptr};
inline constexpr Setting<std::string> device_keypair_pem{"device_keypair_pem", &read::identity,
                                                         nullptr};
// The device id the backend has registered (registration; removed by reset-device).
inline constexpr Setting<std::optional<std::string>> has_registered_device_id{
    "has_registered_device_id", &read::text, nullptr};
// The device id a pending migration moves to (written and removed by the migration).
inline constexpr Setting<std::optional<std::string>> new_device_id{"new_device_id", &read::text,
                                                                   nullptr};

inline constexpr Setting<std::filesystem::path> download_location{
    "download_location", &read::path_or_downloads, &plain_text<check_download_location>};
inline constexpr Setting<core::Url> dorvale_url{"dorvale_url", &read::url_or_builtin_dorvale,
                                                &check_http_url, &read::refused_url_dorvale};
inline constexpr Setting<core::Url> sockets_url{"sockets_url", &read::url_or_builtin_sockets,
                                                &check_ws_url, &read::refused_url_sockets};
inline constexpr Setting<std::optional<model::settings::ConnectionConfig>> new_connection_config{
    "new_connection_config", &read::connection_config, &check_connection_config};
// Read at start only; written into the table by hand.
inline constexpr Setting<std::optional<std::string>> proxy{"proxy", &read::text, nullptr};
// One path segment of the release manifest's address (store/db/manifest_address.h).
inline constexpr Setting<std::string> release_channel{"release_channel", &read::channel_or_stable,
                                                      &plain_text<check_path_segment>};

inline constexpr Setting<std::uint8_t> max_events{
    "max_events", &read::unsigned_or<std::uint8_t, 100>, &check_unsigned<std::uint8_t, 1>,
    &read::refused_unsigned<std::uint8_t, 100>};
inline constexpr Setting<settings_db::Duration> max_events_debounce{
    "max_events_debounce", &read::duration_or_30_minutes, &check_duration, &read::refused_duration};
inline constexpr Setting<std::uint16_t> max_notifications{
    "max_notifications", &read::unsigned_or<std::uint16_t, 100>, &check_unsigned<std::uint16_t, 1>,
    &read::refused_unsigned<std::uint16_t, 100>};
// Minutes; none: task folders are removed after their run.
inline constexpr Setting<std::optional<std::uint64_t>> keep_downloads_for_minutes{
    "keep_downloads_for_minutes", &read::unsigned_opt<std::uint64_t>,
    &check_unsigned<std::uint64_t, 0>, &read::refused_unsigned_opt<std::uint64_t>};
inline constexpr Setting<std::optional<std::uint64_t>> socket_life_line_seconds{
    "socket_life_line_seconds", &read::unsigned_opt<std::uint64_t>,
    &check_unsigned<std::uint64_t, 0>, &read::refused_unsigned_opt<std::uint64_t>};
inline constexpr Setting<std::optional<std::uint64_t>> telemetry_interval_seconds{
    "telemetry_interval_seconds", &read::unsigned_opt<std::uint64_t>,
    &check_unsigned<std::uint64_t, 0>, &read::refused_unsigned_opt<std::uint64_t>};

// The logger's, read once at start (read_log_settings).
inline constexpr Setting<logger::Level> log_level{"log_level", &read::level_or_info,
                                                  &check_log_level};
inline constexpr Setting<logger::LogProvider> log_provider{
    "log_provider", &read::provider_or_event_viewer, &check_log_provider};
inline constexpr Setting<std::uint64_t> log_size{
    "log_size", &read::unsigned_or<std::uint64_t, 10485760>, &check_unsigned<std::uint64_t, 0>,
    &read::refused_unsigned<std::uint64_t, 10485760>};

// Read once at start.
inline constexpr Setting<std::uint64_t> concurrent_scans{
    "concurrent_scans", &read::unsigned_or<std::uint64_t, 20>, &check_unsigned<std::uint64_t, 0>,
    &read::refused_unsigned<std::uint64_t, 20>};
inline constexpr Setting<std::uint8_t> concurrent_package_downloads{
    "concurrent_package_downloads", &read::unsigned_or<std::uint8_t, 3>, nullptr,
    &read::refused_unsigned<std::uint8_t, 3>};

// Kept for the updater; the agent itself never reads them.
inline constexpr Setting<std::optional<std::string>> updater_release_channel{
    "updater_release_channel", &read::text, &plain_text<accept_any>};
inline constexpr Setting<std::optional<std::uint64_t>> updater_polling_interval_seconds{
    "updater_polling_interval_seconds", &read::unsigned_opt<std::uint64_t>,
    &check_unsigned<std::uint64_t, 0>};

// The backend's key: read below the store (net/dorvale_public_key.h) and set by the
// command line alone, with checks of its own (store/commands/settings_commands.h).
inline constexpr Setting<std::optional<std::string>> dorvale_public_key{"dorvale_public_key",
                                                                        &read::text, nullptr};
inline constexpr Setting<std::optional<std::string>> dorvale_public_key_id{"dorvale_public_key_id",
                                                                           &read::text, nullptr};

// One row of the table, whatever its type.
struct Row {
  template <class T>
  constexpr Row(const Setting<T>& s)  // NOLINT: implicit
      : key(s.key), check(s.check), refusal(s.refusal) {}
  std::string_view key;
  settings_db::Check check;
  Refusal refusal;
};

// Every setting above.
inline constexpr Row kAll[] = {
    device_id,
    device_keypair_pem,
    has_registered_device_id,
    new_device_id,
    download_location,
    dorvale_url,
    sockets_url,
    new_connection_config,
    proxy,
    release_channel,
    max_events,
    max_events_debounce,
    max_notifications,
    keep_downloads_for_minutes,
    socket_life_line_seconds,
    telemetry_interval_seconds,
    log_level,
    log_provider,
    log_size,
    concurrent_scans,
    concurrent_package_downloads,
    updater_release_channel,
    updater_polling_interval_seconds,
    dorvale_public_key,
    dorvale_public_key_id,
};

}  // namespace setting

// ---- the settings of one moment ----

// Every row of the settings table as the agent reads it, the identity completed: a plain value,
// loaded whole and replaced whole. Holds the device's private key text: never log or print it.
class AgentSettings {
 public:
  // Reads the whole table in one statement. Absent or unreadable values read as their defaults;
  // a missing device id or key pair is generated and NOT stored. With `use_new_device_id`, a
  // pending migration's `new_device_id` (not empty) serves as both device_id and
  // has_registered_device_id. An unreadable `new_connection_config` is logged at ERROR ("Could
  // not parse new connection config: ..."), deleted and left out. Fails only when the table
  // cannot be read. Blocks.
  static core::Result<AgentSettings> load(bool use_new_device_id);

  // The settings of these rows, as they are (start-up seams and tests).
  explicit AgentSettings(std::map<std::string, std::string, std::less<>> rows)
      : rows_(std::move(rows)) {}

  // This record with the setting's row holding `stored` (start-up seams and tests).
  template <class T>
  AgentSettings with(const Setting<T>& s, std::string stored) const {
    AgentSettings out = *this;
    out.rows_.insert_or_assign(std::string(s.key), std::move(stored));
    return out;
  }

  // The setting's value in this record.
  template <class T>
  T get(const Setting<T>& s) const {
    auto it = rows_.find(s.key);
    return s.read(it == rows_.end() ? nullptr : &it->second);
  }

 private:
  std::map<std::string, std::string, std::less<>> rows_;
};

namespace settings_db {

// One setting as stored now (`get`: an empty text counts as no row). Never fails: every failure
// gives the default. Blocks.
template <class T>
T read_setting(const Setting<T>& s);

// The three logger settings as init_database reads them. An unreadable `log_provider` or
// `log_level` is logged at ERROR ("Invalid log_provider: <reason>, using default") and takes its
// default; `log_size` falls back without a line here (`report_refused_stored_settings` says it).
struct LogSettings {
  logger::LogProvider provider = setting::log_provider.read(nullptr);
  logger::Level level = setting::log_level.read(nullptr);
  std::uint64_t size = setting::log_size.read(nullptr);
};
LogSettings read_log_settings();

// Logs at ERROR each stored setting whose reading refuses its text (not empty) and falls back,
// once the logger runs at start: "Invalid stored <key>: <reason>, got: <text>; using <instead>",
// e.g. "Invalid stored dorvale_url: control character in URL, got: https://a\u{85}.example/;
// using the built-in https://...", the text shown escaped (core::shown_escaped). The table is
// left as it is: a value written by hand or by an earlier version stays, for the operator to
// mend. Logs nothing when the table cannot be read (the start reports that itself). Blocks.
void report_refused_stored_settings();

// Checks a setting from outside by its row's check and stores it as given. Refuses a key that
// is not settable ("Invalid key: " + key), a value that does not fit the key's format ("Invalid
// <key>, expects ..., got: " + value), and a value equal to the stored one ("Setting '<key>'
// already set to '<value>'"); the key and value in these texts shown escaped
// (core::shown_escaped). A refused value leaves the table unchanged. Otherwise the error
// of `set`.
core::Status validate_and_set(std::string_view key, std::string_view value);

}  // namespace settings_db

template <class T>
T settings_db::read_setting(const Setting<T>& s) {
  const std::optional<std::string> stored = get(s.key);
  return s.read(stored ? &*stored : nullptr);
}

}  // namespace quarn::store::db
