/*
 * Turns the rows of the settings table into typed values for the agent's jobs. The single-value
 * readers each fetch one key through get and fall back to a fixed default when the row is missing
 * or does not parse. AgentSettings::load instead reads the whole table once through read_all and
 * picks every field from that map with the two local helpers, so every field comes from the same
 * read. Only load can fail, and only when read_all does; it may also delete a stored
 * new_connection_config that does not parse.
 */
#include "store/db/agent_settings.h"

#include <map>
#include <utility>

#include "store/db/settings_db.h"
#include "store/db/settings_defaults.h"

namespace quarn::db::settings_db {

namespace {

constexpr std::string_view kLogTarget = "quarn::db::settings_db";

// How the loader takes one text value.
template <class T>
std::optional<T> number_of(const std::map<std::string, std::string>& rows, const char* key) {
  // An absent row and an unparsable one both give none, so the caller's value_or default covers
  // both cases alike; a stored "abc" for max_events gives none and then 100.
  auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  return parse_unsigned<T>(it->second);
}

// The pointer points into the map the caller owns and is valid only while that map lives; load
// keeps `read` alive for its whole body.
const std::string* text_of(const std::map<std::string, std::string>& rows, const char* key) {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

}  // namespace

std::uint8_t concurrent_package_downloads() {
  auto value = get("concurrent_package_downloads");
  // A missing row and a value parse_unsigned refuses fall to the same default of 3, so the caller
  // never sees a failure.
  if (!value) return 3;
  return parse_unsigned<std::uint8_t>(*value).value_or(3);
}

std::uint64_t concurrent_scans() {
  auto value = get("concurrent_scans");
  if (!value) return 20;
  return parse_unsigned<std::uint64_t>(*value).value_or(20);
}

LogSettings read_log_settings() {
  LogSettings out;
  // Each of the three keys is read on its own, so one unreadable value leaves the others as read;
  // out starts from the struct's defaults.
  if (auto provider = get("log_provider")) {
    if (auto parsed = parse_log_provider(*provider)) {
      out.provider = *parsed;
    } else {
      QLOG_ERROR("Invalid log_provider: {}, using default", parsed.error().display());
    }
  }
  if (auto level = get("log_level")) {
    if (auto parsed = parse_log_level(*level)) {
      out.level = *parsed;
    } else {
      QLOG_ERROR("Invalid log_level: {}, using default", parsed.error().display());
    }
  }
  if (auto size = get("log_size")) {
    // Falls back to the current out.size, which is the struct default 10485760 here, with no log
    // line, unlike provider and level.
    out.size = parse_unsigned<std::uint64_t>(*size).value_or(out.size);
  }
  return out;
}

Result<AgentSettings> AgentSettings::load(bool use_new_device_id) {
  auto read = read_all();
  if (!read) return fail(std::move(read).error());
  const std::map<std::string, std::string>& rows = *read;
  AgentSettings s;

  // An empty new_device_id counts as no migration, as it does for every other reader of it.
  const std::string* new_id = text_of(rows, "new_device_id");
  // With use_new_device_id false, a stored new_device_id is ignored and the stored device_id and
  // has_registered_device_id are used.
  if (use_new_device_id && new_id != nullptr && !new_id->empty()) {
    s.device_id = *new_id;
    s.has_registered_device_id = *new_id;
  } else {
    const std::string* id = text_of(rows, "device_id");
    // A generated id only goes into this record; nothing here writes it back, so two loads without
    // a stored id can give two different ids.
    s.device_id = id != nullptr ? *id : settings::generate_device_id();
    if (const std::string* reg = text_of(rows, "has_registered_device_id")) {
      s.has_registered_device_id = *reg;
    }
  }

  const std::string* location = text_of(rows, "download_location");
  s.download_location = location != nullptr ? std::filesystem::path(*location)
                                            : settings::default_download_location();

  // Each numeric field takes its fixed default whether the row is absent or unreadable; the
  // optional ones further down keep none instead.
  s.max_events = number_of<std::uint8_t>(rows, "max_events").value_or(100);

  // Set before the lookup so an absent or unparsable debounce keeps the default of 1800 and 0.
  s.max_events_debounce = Duration{1800, 0};
  if (const std::string* debounce = text_of(rows, "max_events_debounce")) {
    if (auto d = parse_duration(*debounce)) s.max_events_debounce = *d;
  }

  const std::string* pem = text_of(rows, "device_keypair_pem");
  s.device_keypair_pem = pem != nullptr ? *pem : settings::generate_keypair_pem();

  s.max_notifications = number_of<std::uint16_t>(rows, "max_notifications").value_or(100);

  if (const std::string* proxy = text_of(rows, "proxy")) s.proxy = *proxy;

  // No default here: absent or unreadable gives none, and what none means is left to the reader of
  // the record.
  s.keep_downloads_for_minutes = number_of<std::uint64_t>(rows, "keep_downloads_for_minutes");

  const std::string* channel = text_of(rows, "release_channel");
  s.release_channel = channel != nullptr ? *channel : "stable";

  s.dorvale_url = url_or(text_of(rows, "dorvale_url"), settings::default_dorvale_url());
  s.sockets_url = url_or(text_of(rows, "sockets_url"), settings::default_sockets_url());

  if (const std::string* config = text_of(rows, "new_connection_config")) {
    auto parsed = websockets::ConnectionConfig::deserialize(*config);
    if (parsed) {
      s.new_connection_config = std::move(*parsed);
    } else {
      QLOG_ERROR("Could not parse new connection config: {}", parsed.error().display());
      // The unparsable row is removed so later loads do not meet it again; a failed delete is only
      // logged, and load still returns the record without a config.
      if (Status removed = remove("new_connection_config"); !removed) {
        QLOG_ERROR("Failed to delete 'new_connection_config' row: {}", removed.error().display());
      }
    }
  }

  s.socket_life_line_seconds = number_of<std::uint64_t>(rows, "socket_life_line_seconds");
  s.telemetry_interval_seconds = number_of<std::uint64_t>(rows, "telemetry_interval_seconds");
  return s;
}

}  // namespace quarn::db::settings_db
