#pragma once

// The settings as the agent's jobs read them: typed, with their defaults applied. Each reader
// blocks on the settings table; an unreadable value takes its default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "logger/logger.h"
#include "model/settings/settings_messages.h"
#include "store/db/settings_values.h"

namespace quarn::db::settings_db {

// Number of background download workers: `concurrent_package_downloads` as an unsigned 8-bit
// number, else 3. Never fails.
std::uint8_t concurrent_package_downloads();

// Number of scans that may run at once: `concurrent_scans` as an unsigned 64-bit number, else
// 20. Never fails.
std::uint64_t concurrent_scans();

// The three logger settings as init_database reads them. An unreadable `log_provider` or
// `log_level` is logged at ERROR ("Invalid log_provider: <reason>, using default") and takes its
// default; `log_size` falls back silently.
struct LogSettings {
  log::LogProvider provider = log::LogProvider::WinEventViewer;
  log::Level level = log::Level::Info;
  std::uint64_t size = 10485760;
};
LogSettings read_log_settings();

// Every setting the agent's jobs read, with its default applied. A plain value: loaded whole and
// replaced whole. Holds the device's private key text: never log or print a whole record.
struct AgentSettings {
  std::string device_id;
  std::string device_keypair_pem;
  std::optional<std::string> has_registered_device_id;
  std::filesystem::path download_location;
  Url dorvale_url;
  Url sockets_url;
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
