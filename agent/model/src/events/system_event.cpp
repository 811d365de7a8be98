/*
 * Maps a system event to and from JSON through one field table: json_read and json_write apply it
 * to a parsed value or a writer, while deserialize and serialize wrap them for whole texts. Only
 * the timestamp has its own reader and writer, read_naive_date_time and format_auto_naive text.
 */
#include "events/system_event.h"

#include "utils/json_rules.h"

namespace quarn::events {

namespace json = utils::json;

namespace {

const json::Record<SystemEvent>& record() {
  // Built on the first call and shared by every later read and write.
  static const json::Record<SystemEvent> r(
      "SystemEvent",
      {
          json::field("eventId", &SystemEvent::event_id),
          json::field("level", &SystemEvent::level),
          json::field("message", &SystemEvent::message),
          json::field("data", &SystemEvent::data),
          json::field("timestamp", &SystemEvent::timestamp)
              .read_with(json::read_naive_date_time)
              .write_with([](json::Writer& w, const utils::UtcTime& t) { w.string(utils::format_auto_naive(t)); }),
          json::field("user", &SystemEvent::user),
      });
  return r;
}

}  // namespace

json::Read<SystemEvent> SystemEvent::json_read(json::Val v, const json::Ctx& c) {
  return record().read(v, c);
}

void SystemEvent::json_write(json::Writer& w) const { record().write(w, *this); }

Result<SystemEvent> SystemEvent::deserialize(std::string_view text) {
  // The text's root value goes to json_read, so whole texts and nested values are read by the same
  // table.
  return json::read_text(text, json_read);
}

std::string SystemEvent::serialize() const { return json::to_json(*this); }

}  // namespace quarn::events
