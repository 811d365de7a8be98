// libFuzzer target for the reading of rendered events (the event log's XML files).
//
// Every input goes through what the event-log job does with a file: the subscription's XPath
// query evaluated on it, the event reader, the conversion into a queued event and its JSON form.
// Each must give a value or an error and never crash or hang; a queued event's JSON text must
// read back and write again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "model/events/event_xml.h"
#include "model/events/system_event.h"

namespace {

using namespace quarn;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const pugi::xpath_query query("Event/System[EventID=4624]");
  pugi::xml_document doc;
  if (doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto)) {
    (void)query.evaluate_boolean(doc);
  }

  auto event = model::events::parse_event_xml(text);
  if (!event) {
    check(!event.error().display().empty());
    return 0;
  }
  const model::events::SystemEvent queued =
      model::events::SystemEvent::from_event(std::move(*event));
  const std::string json = queued.serialize();
  auto back = model::events::SystemEvent::deserialize(json);
  check(back.ok());
  check(back->serialize() == json);
  return 0;
}
