#pragma once

// The event-log job: subscribes to the configured Windows event-log channels and pushes their
// events to the backend.

#include <memory>

#include "core/runtime.h"

namespace quarn::dorvale_client {
class DorvaleClient;
}

namespace quarn::events::windows_events {

// Ends at once, without a message, when events_config gives no rows; otherwise subscribes to
// every configured channel and pushes the queued events for the life of the process.
rt::Task<void> windows_events_loop(std::shared_ptr<dorvale_client::DorvaleClient> client);

}  // namespace quarn::events::windows_events
