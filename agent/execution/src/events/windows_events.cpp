#include "events/windows_events.h"

#include <chrono>

#include "db/event_config_db.h"
#include "logger/logger.h"

namespace quarn::events::windows_events {

namespace {
constexpr std::string_view kLogTarget = "quarn::events::windows_events";
}

// The subscriptions are not built yet: with rows configured the job only waits.
rt::Task<void> windows_events_loop(std::shared_ptr<dorvale_client::DorvaleClient> client) {
  if (!db::event_config_db::get_all()) co_return;
  QLOG_DEBUG("windows_events_loop waits until the event-log subscriptions are built");
  for (;;) co_await rt::sleep(std::chrono::hours(1));
}

}  // namespace quarn::events::windows_events
