#pragma once

// The events table: Windows events waiting to be pushed to the backend, in arrival order
// (ROWID). The events queue writes, counts, reads and deletes them; rows written while a push is
// in flight stay, since only the ids of the rows pushed are deleted.
//
// Every operation is synchronous, borrows one pooled connection for one statement, and returns
// its failures to the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::store::db::event_db {

inline constexpr std::string_view kTable = "events";

// One queued event: its row id and its body (a SystemEvent's JSON text).
struct EventRow {
  std::uint64_t rowid = 0;
  std::string event_body;

  friend bool operator==(const EventRow&, const EventRow&) = default;
};

core::Status insert(std::string_view event_body);

core::Result<std::uint64_t> count();

// Up to `limit` events, oldest first. A row whose body is not a readable event is deleted (an
// ERROR record names its row id) and the next rows take its place, so a bad row never holds up
// the queue.
core::Result<std::vector<EventRow>> get_events(std::uint8_t limit);

// Deletes the rows with these ids; gives how many were deleted. An empty list deletes nothing.
core::Result<std::uint64_t> delete_events(const std::vector<std::uint64_t>& rowids);

}  // namespace quarn::store::db::event_db
