#pragma once

// Reading one event as the event log renders it: the XML document whose root is the event
// schema's Event element, with its System, EventData and UserData children.

#include <string_view>

#include "core/error.h"
#include "model/events/system_event.h"

namespace quarn::model::events {

// Reads the rendered event. The root element is read as Event whatever its name and
// attributes; names are matched exactly; elements and attributes not in the record are skipped
// with everything inside them; a missing field takes its default. A field given twice, a number
// that is not plain decimal digits (after trimming blanks, an optional "+") or does not fit, or
// XML that is not well formed makes the whole document unreadable: the error says which field
// or where. UTF-8 and UTF-16 (with a byte-order mark) are both read. Never throws.
core::Result<Event> parse_event_xml(std::string_view xml);

}  // namespace quarn::model::events
