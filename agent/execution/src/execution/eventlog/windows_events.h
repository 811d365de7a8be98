#pragma once

// The event-log job: subscribes to the configured event-log channels and pushes their events to
// the backend.

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "execution/eventlog/rendered_event_channel.h"
#include "platform/event_log_source.h"

namespace quarn::client::backend {
class DorvaleClient;
}

namespace quarn::execution::eventlog {
namespace event_log = platform::event_log_source;
}

namespace quarn::execution::eventlog {

// The most rendered events, and bytes of them, waiting for the job: 1,024 ordinary events of a
// few KiB each, or 64 of the largest an event can be.
inline constexpr std::size_t kRenderedEventCapacity = 1024;
inline constexpr std::size_t kRenderedEventBytes = 4 * 1024 * 1024;

// Ends at once, without a message, when events_config gives no rows. Otherwise subscribes to
// every configured channel (a row whose query is not an XML element name, or that the event log
// refuses, is logged and skipped) and then, for the life of the job, stores each event received
// in the event queue and consults the queue after every event and after 60 seconds without one.
// Dropping the job ends the subscriptions; events already handed over but not yet stored are
// stored first.
core::Task<void> windows_events_loop(std::shared_ptr<client::backend::DorvaleClient> client);

// The subscription's hold on the job's channel.
struct SenderCell {
  std::shared_ptr<RenderedEventChannel> channel;
};

// The query text of one subscription row: "Event/System[<query>=<code>]".
std::string query_text(const std::string& query, std::int32_t code);
// Whether the row's query column may stand in the query text: an XML element name (a letter or
// "_" first, then letters, digits, "-", "_" or "."; ASCII).
bool valid_query_name(const std::string& query);

// Opens one subscription delivering to `cell`; a refusal is logged ("Windows event, channel: {},
// query: {}. {}") and swallowed. True once the subscription is in place.
bool subscribe_to_channel(event_log::Session& session, const std::string& channel_path,
                          const std::string& query, SenderCell* cell);

// The subscription callback: renders the event and sends its text on the cell's channel
// (waiting while the channel is full). 0 when handed over, 1 otherwise; complaints go to
// standard error, one line each.
std::uint32_t render_event_callback(const event_log::Notification& notification, SenderCell* cell);

}  // namespace quarn::execution::eventlog
