#pragma once

// The queue of Windows events waiting for the backend: every event received is stored in the
// events table at once, and the stored events go out in signed batches (at most `max_events`
// per push) when enough of them wait, or when no push was tried for longer than
// `max_events_debounce`. Rows are deleted only once the backend has accepted their batch.
//
// Owned by the event-log job and used from it alone, one call at a time: it has no lock. Every
// store call blocks briefly on the database; `flush` makes its own on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/random.h"
#include "core/runtime.h"
#include "model/events/system_event.h"

namespace quarn::client::backend {
class DorvaleClient;
}

namespace quarn::execution::eventlog {

// The retry delay after one more failed push: 2000 ms after the first, then the current delay
// times a factor drawn in [1.8, 2.2) (x in [-0.2, 0.2) adds d × x, truncated), never more than
// `kMaxRetryDelayMs` (one hour: a backend away longer is still tried every hour).
inline constexpr std::uint64_t kFirstRetryDelayMs = 2000;
inline constexpr std::uint64_t kMaxRetryDelayMs = 3'600'000;
std::uint64_t next_retry_delay(std::uint64_t current_ms, double x);

// The events of one batch as they are pushed: sorted by time stamp (a stable sort, so equal
// stamps keep their table order), then each event dropped that is a near-duplicate (same id,
// at most two seconds apart) of the last event kept before it.
std::vector<model::events::SystemEvent> sort_and_collapse(
    std::vector<model::events::SystemEvent> events);

class EventsQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Retry delay 0, last flush now. The clock and the random source are seams for tests.
  explicit EventsQueue(std::shared_ptr<client::backend::DorvaleClient> client);
  EventsQueue(std::shared_ptr<client::backend::DorvaleClient> client, Clock now,
              core::RandomSource& random);

  // Stores the event (its JSON text) in the events table. A failure is logged and the event is
  // lost.
  void write_event(const model::events::SystemEvent& event);

  // Pushes one batch when one is due: the row count has reached `max_events` and the retry
  // delay since the last attempt has passed, or more than `max_events_debounce` has passed since
  // the last attempt (then even an empty batch goes). A failure is logged and raises the retry
  // delay; the rows stay. Never fails.
  core::Task<void> flush();

  // The oldest stored events, at most `max_events`, with their row ids; a store failure is
  // logged and gives none.
  std::vector<std::pair<std::uint64_t, model::events::SystemEvent>> read_events();
  // Deletes these rows and gives how many went; a failure is logged and gives none.
  std::optional<std::uint64_t> clear_events(const std::vector<std::uint64_t>& rowids);
  void reset_timer();

  std::uint64_t retry_delay_ms() const { return retry_delay_ms_; }

 private:
  std::shared_ptr<client::backend::DorvaleClient> client_;
  Clock now_;
  core::RandomSource* random_;  // null: the calling thread's generator
  std::uint64_t retry_delay_ms_ = 0;
  std::chrono::steady_clock::time_point last_flush_;
  // The row count as this queue keeps it between store counts: counting a table of 100,000
  // queued events takes milliseconds, and this job is the table's only writer. Counted afresh
  // at the first flush and after a push that took fewer rows than a full batch (the table may
  // have held rows the store dropped as unreadable).
  std::optional<std::uint64_t> rows_;
};

}  // namespace quarn::execution::eventlog
