/*
 * Turns the settings table's stored texts into typed values, loads the whole table into an
 * AgentSettings record, and checks and stores values from outside. Each reading function takes a
 * pointer that is null when the key has no row and falls back to a fixed default when the text is
 * missing or does not parse. The refusal functions say why a stored text fell back and what
 * replaced it, which report_refused_stored_settings logs. validate_and_set looks the key up in
 * setting::kAll, runs that row's check, and refuses an unchanged value before it writes.
 */
#include "store/db/settings_table.h"

#include <utility>

#include "core/shown_text.h"
#include "store/db/settings_defaults.h"

namespace quarn::store::db {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::settings_db";
}  // namespace

// ---- how stored texts read ----

namespace settings_read {

std::optional<std::string> text(const std::string* stored) {
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

std::string identity(const std::string* stored) { return stored != nullptr ? *stored : ""; }

std::string channel_or_stable(const std::string* stored) {
  return stored != nullptr ? *stored : "stable";
}

std::filesystem::path path_or_downloads(const std::string* stored) {
  if (stored == nullptr) return db::default_download_location();
  // A trailing separator survives lexically_normal, so it is dropped by hand: "/srv/dl/../x/"
  // normalizes to "/srv/x/", which has no filename but does have a relative path, and becomes
  // "/srv/x". "/" has an empty relative path and stays "/".
  std::filesystem::path resolved = std::filesystem::path(*stored).lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

core::Url url_or_builtin_dorvale(const std::string* stored) {
  return settings_db::url_or(stored, db::default_dorvale_url());
}

core::Url url_or_builtin_sockets(const std::string* stored) {
  return settings_db::url_or(stored, db::default_sockets_url());
}

std::optional<model::settings::ConnectionConfig> connection_config(const std::string* stored) {
  if (stored == nullptr) return std::nullopt;
  auto parsed = model::settings::ConnectionConfig::deserialize(*stored);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

settings_db::Duration duration_or_30_minutes(const std::string* stored) {
  if (stored != nullptr) {
    if (auto d = settings_db::parse_duration(*stored)) return *d;
  }
  // 1800 is 30 minutes in seconds, the same default that refused_duration names.
  return settings_db::Duration{1800, 0};
}

logger::Level level_or_info(const std::string* stored) {
  if (stored != nullptr) {
    if (auto level = settings_db::parse_log_level(*stored)) return *level;
  }
  return logger::Level::Info;
}

logger::LogProvider provider_or_event_viewer(const std::string* stored) {
  if (stored != nullptr) {
    if (auto provider = settings_db::parse_log_provider(*stored)) return *provider;
  }
  return logger::LogProvider::WinEventViewer;
}

namespace {

// Only a text the URL parser rejects counts as refused, and the reason given is the parser's own
// error text.
std::optional<StoredRefusal> refused_url(std::string_view stored, const core::Url& builtin) {
  auto parsed = core::Url::parse(stored);
  if (parsed) return std::nullopt;
  return StoredRefusal{parsed.error().display(), "the built-in " + builtin.href()};
}

}  // namespace

std::optional<StoredRefusal> refused_url_dorvale(std::string_view stored) {
  return refused_url(stored, db::default_dorvale_url());
}

std::optional<StoredRefusal> refused_url_sockets(std::string_view stored) {
  return refused_url(stored, db::default_sockets_url());
}

std::optional<StoredRefusal> refused_duration(std::string_view stored) {
  auto parsed = settings_db::parse_duration(stored);
  if (parsed) return std::nullopt;
  return StoredRefusal{parsed.error().display(), "the default of 1800 seconds"};
}

}  // namespace settings_read

// ---- the settings of one moment ----

core::Result<AgentSettings> AgentSettings::load(bool use_new_device_id) {
  auto read = settings_db::read_all();
  if (!read) return core::fail(std::move(read).error());
  // The rows go into an ordered map whose std::less<> comparator allows lookups by string_view, as
  // done with the setting keys below.
  std::map<std::string, std::string, std::less<>> rows(std::make_move_iterator(read->begin()),
                                                       std::make_move_iterator(read->end()));
  auto put = [&rows](std::string_view key, std::string value) {
    rows.insert_or_assign(std::string(key), std::move(value));
  };

  // An empty new_device_id counts as no migration, as it does for every other reader of it.
  const auto new_id = rows.find(setting::new_device_id.key);
  // The migration's id overwrites both identity rows in this record only. Nothing is written to
  // the table here.
  if (use_new_device_id && new_id != rows.end() && !new_id->second.empty()) {
    const std::string id = new_id->second;
    put(setting::device_id.key, id);
    put(setting::has_registered_device_id.key, id);
  } else if (!rows.contains(setting::device_id.key)) {
    // The generated id lives only in this record, so each load without a stored device_id makes a
    // different one.
    put(setting::device_id.key, db::generate_device_id());
  }
  // Like the device id, a generated key pair is not stored and differs on every load until a row
  // exists.
  if (!rows.contains(setting::device_keypair_pem.key)) {
    put(setting::device_keypair_pem.key, db::generate_keypair_pem());
  }

  const auto config = rows.find(setting::new_connection_config.key);
  if (config != rows.end()) {
    auto parsed = model::settings::ConnectionConfig::deserialize(config->second);
    if (!parsed) {
      QLOG_ERROR("Could not parse new connection config: {}", parsed.error().display());
      // A failed delete is only logged. The row is still erased from the record below, so readers
      // of this record see no configuration either way.
      if (core::Status removed = settings_db::remove(setting::new_connection_config.key);
          !removed) {
        QLOG_ERROR("Failed to delete 'new_connection_config' row: {}", removed.error().display());
      }
      rows.erase(config);
    }
  }
  return AgentSettings(std::move(rows));
}

namespace settings_db {

LogSettings read_log_settings() {
  // Each field starts from its setting's default, set by LogSettings' initializers, and is
  // overwritten only when the stored text parses.
  LogSettings out;
  if (auto provider = get(setting::log_provider.key)) {
    if (auto parsed = parse_log_provider(*provider)) {
      out.provider = *parsed;
    } else {
      QLOG_ERROR("Invalid log_provider: {}, using default", parsed.error().display());
    }
  }
  if (auto level = get(setting::log_level.key)) {
    if (auto parsed = parse_log_level(*level)) {
      out.level = *parsed;
    } else {
      QLOG_ERROR("Invalid log_level: {}, using default", parsed.error().display());
    }
  }
  out.size = read_setting(setting::log_size);
  return out;
}

void report_refused_stored_settings() {
  auto rows = read_all();
  if (!rows) return;
  for (const setting::Row& row : setting::kAll) {
    if (row.refusal == nullptr) continue;
    const auto stored = rows->find(std::string(row.key));
    // An empty text counts as no row, as for every single-value read.
    if (stored == rows->end() || stored->second.empty()) continue;
    if (auto refused = row.refusal(stored->second)) {
      QLOG_ERROR("Invalid stored {}: {}, got: {}; using {}", row.key, refused->reason,
                 core::shown_escaped(stored->second), refused->instead);
    }
  }
}

core::Status validate_and_set(std::string_view key, std::string_view value) {
  const setting::Row* row = nullptr;
  // A linear search over the table. An unknown key and a row with a null check, such as device_id
  // or proxy, get the same "Invalid key" refusal.
  for (const auto& r : setting::kAll) {
    if (r.key == key) {
      row = &r;
      break;
    }
  }
  if (row == nullptr || row->check == nullptr)
    return core::fail("Invalid key: " + core::shown_escaped(key));
  if (core::Status st = row->check(key, value); !st) return st;
  // The comparison runs after the check, so a malformed value reports its format error even when
  // it equals the stored text. The comparison is on raw text, so "0100" and "100" count as
  // different values.
  if (auto current = get(key); current && *current == value) {
    return core::fail("Setting '" + std::string(key) + "' already set to '" +
                      core::shown_escaped(value) + "'");
  }
  return set(key, value);
}

}  // namespace settings_db

}  // namespace quarn::store::db
