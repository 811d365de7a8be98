#pragma once

// One queued Windows event, as the events table stores it and as the event push carries it:
// {"eventId":4624,"level":"Information","message":"...","data":{"Name":"value"},
//  "timestamp":"2024-05-01T10:00:00.123","user":"..."}. The time stamp holds UTC without an
// offset.
//
// Also the typed record of one event as the event log renders it (`Event`, read from its XML by
// model/events/event_xml.h) and its conversion into a `SystemEvent`.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/date_time.h"
#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quarn::model::events {

// ---- one rendered event (the event schema's Event element); every field may be absent ----

struct EventProvider {
  std::string name;  // attributes Name, Guid, EventSourceName
  std::string guid;
  std::string event_source_name;
};

struct EventId {
  std::string qualifiers;   // attribute Qualifiers
  std::uint32_t value = 0;  // the element's text
};

struct EventExecution {
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

struct EventSystem {
  EventProvider provider;
  EventId event_id;
  std::string version;
  std::string level;
  std::string task;
  std::string opcode;
  std::string keywords;
  std::string time_created;  // attribute SystemTime of TimeCreated, as written
  std::uint64_t event_record_id = 0;
  std::string correlation;  // the element's text
  EventExecution execution;
  std::string channel;
  std::string computer;
  std::string user_id;  // attribute UserID of Security
};

struct EventDataItem {
  std::string name;  // attribute Name
  std::string text;
};

struct LogFileCleared {
  std::string subject_user_sid;
  std::string subject_user_name;
  std::string subject_domain_name;
  std::string subject_logon_id;
};

struct Event {
  EventSystem system;
  std::vector<EventDataItem> event_data;  // the Data items of EventData, in document order
  LogFileCleared log_file_cleared;        // UserData/LogFileCleared
};

// The data map of an event: items with an empty or "(NULL)" text are left out; an item without
// a Name is keyed by its position among the items kept ("0", "1", ...); a later item with the
// same key replaces the earlier text.
std::map<std::string, std::string> collect_event_data(std::vector<EventDataItem> items);

struct SystemEvent {
  std::uint32_t event_id = 0;  // the event's EventID
  std::string level;
  std::string message;
  std::map<std::string, std::string> data;  // the event's named data values
  core::UtcTime timestamp{};                // UTC, written without offset
  std::string user;

  // Reads one stored event text: an object with all six keys (other keys ignored) or an array
  // of the six values in declared order. Fails (with the reader's message and place) on anything
  // else, e.g. a time stamp with "Z" ("trailing input") or a data value that is not a string.
  static core::Result<SystemEvent> deserialize(std::string_view text);
  // The compact JSON text: eventId, level, message, data, timestamp, user. The time stamp has
  // a fraction only when the moment has one (3, 6 or 9 digits) and no offset.
  std::string serialize() const;

  static json::Read<SystemEvent> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;

  // The queued form of a rendered event: its event id, level, user and data map; the time stamp
  // is TimeCreated's SystemTime (RFC 3339, an offset converted to UTC), or 1970-01-01T00:00:00
  // when that is absent or unreadable. The message is always empty.
  static SystemEvent from_event(Event event);

  // Near-duplicates: the same event id, stamped at most two seconds apart (either way round).
  // Level, message, data and user are not compared.
  friend bool operator==(const SystemEvent& a, const SystemEvent& b);
};

}  // namespace quarn::model::events
