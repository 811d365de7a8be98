/*
 * Maps SystemEvent to and from its stored JSON and turns a rendered Event into a SystemEvent. One
 * static field record is shared by reading and writing. Its timestamp field swaps the default
 * reading and writing for naive date-time text, so stored stamps carry no offset. Equality is a
 * near-duplicate test on event id and time, not a comparison of every field.
 */
#include "model/events/system_event.h"

#include <utility>

#include "json/rules.h"

namespace quarn::model::events {

namespace {

const json::Record<SystemEvent>& record() {
  // Built once on first use as a function-local static, so every read and write goes through the
  // same field list.
  static const json::Record<SystemEvent> r(
      "SystemEvent", {
                         json::field("eventId", &SystemEvent::event_id),
                         json::field("level", &SystemEvent::level),
                         json::field("message", &SystemEvent::message),
                         json::field("data", &SystemEvent::data),
                         json::field("timestamp", &SystemEvent::timestamp)
                             .read_with(json::read_naive_date_time)
                             .write_with([](json::Writer& w, const core::UtcTime& t) {
                               w.string(core::format_auto_naive(t));
                             }),
                         json::field("user", &SystemEvent::user),
                     });
  return r;
}

}  // namespace

json::Read<SystemEvent> SystemEvent::json_read(json::Val v, const json::Ctx& c) {
  return record().read(v, c);
}

void SystemEvent::json_write(json::Writer& w) const { record().write(w, *this); }

std::map<std::string, std::string> collect_event_data(std::vector<EventDataItem> items) {
  std::map<std::string, std::string> data;
  // Counts only the items that pass the filter, so dropped items leave no gap: unnamed texts "x",
  // "(NULL)", "y" get the keys "0" and "1".
  std::size_t kept = 0;
  for (auto& item : items) {
    if (item.text.empty() || item.text == "(NULL)") continue;
    std::string key = item.name.empty() ? std::to_string(kept) : std::move(item.name);
    // A later item with the same key overwrites the earlier text, and a named item called "0" can
    // collide with a positional key.
    data.insert_or_assign(std::move(key), std::move(item.text));
    ++kept;
  }
  return data;
}

SystemEvent SystemEvent::from_event(Event event) {
  SystemEvent out;
  out.data = collect_event_data(std::move(event.event_data));
  out.level = std::move(event.system.level);
  auto stamp = core::parse_rfc3339(event.system.time_created);
  // An absent or unreadable TimeCreated falls back to a default-constructed UtcTime rather than
  // failing the conversion.
  out.timestamp = stamp ? *stamp : core::UtcTime{};
  out.user = std::move(event.system.user_id);
  out.event_id = event.system.event_id.value;
  return out;
}

bool operator==(const SystemEvent& a, const SystemEvent& b) {
  if (a.event_id != b.event_id) return false;
  // Subtracts the smaller stamp from the larger so the gap is never negative: stamps at 10.0 s and
  // 11.5 s are 1.5 s apart and compare equal, while 10.0 s and 12.1 s do not.
  const auto apart =
      a.timestamp > b.timestamp ? a.timestamp - b.timestamp : b.timestamp - a.timestamp;
  return apart <= std::chrono::seconds(2);
}

core::Result<SystemEvent> SystemEvent::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

std::string SystemEvent::serialize() const { return json::to_json(*this); }

}  // namespace quarn::model::events
