#pragma once

// One queued Windows event, as the events table stores it and as the event push carries it:
// {"eventId":4624,"level":"Information","message":"...","data":{"Name":"value"},
//  "timestamp":"2024-05-01T10:00:00.123","user":"..."}. The time stamp holds UTC without an
// offset.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "utils/date_time.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace quarn::events {

struct SystemEvent {
  std::uint32_t event_id = 0;  // the event's EventID
  std::string level;
  std::string message;
  std::map<std::string, std::string> data;  // the event's named data values
  utils::UtcTime timestamp{};               // UTC, written without offset
  std::string user;

  // Reads one stored event text: an object with all six keys (other keys ignored) or an array
  // of the six values in declared order. Fails (with the reader's message and place) on anything
  // else, e.g. a time stamp with "Z" ("trailing input") or a data value that is not a string.
  static Result<SystemEvent> deserialize(std::string_view text);
  // The compact JSON text: eventId, level, message, data, timestamp, user. The time stamp has
  // a fraction only when the moment has one (3, 6 or 9 digits) and no offset.
  std::string serialize() const;

  static utils::json::Read<SystemEvent> json_read(utils::json::Val v, const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;

  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

}  // namespace quarn::events
