#pragma once

// The events_config table: the Windows event-log subscriptions, created and filled outside the
// agent (no schema step creates it). The agent only reads it, once, when the event job starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::store::db::event_config_db {

// One event-log subscription.
struct EventConfig {
  std::string name;
  std::string query;
  std::int32_t code = 0;
  std::string channel_path;

  friend bool operator==(const EventConfig&, const EventConfig&) = default;
};

// Every readable row (name, query and channel_path as text, code as a signed 32-bit integer), in
// the order the database gives them. None, without a log record, when the table is missing or
// empty, when no row is readable, or on any failure. Synchronous.
std::optional<std::vector<EventConfig>> get_all();

}  // namespace quarn::store::db::event_config_db
