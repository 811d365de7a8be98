#pragma once

// The telemetry table: metric records written by many jobs and collected, sent and removed by the
// metrics job. The job reads with get_before(t) and, once the rows were delivered, deletes with
// delete_before(t) and the same t, so rows written meanwhile stay for the next round.
//
// Every operation is synchronous and borrows one pooled connection for one statement.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/results/metric.h"

namespace quarn::store::db::telemetry_db {

// Stores one record stamped with the current time; a missing value is stored as "". A failure is
// logged at ERROR ("Failed to insert telemetry data: ...") and the record is lost.
void insert(model::results::MetricKind kind,
            const std::optional<std::string>& value = std::nullopt);

// Every record whose whole second lies before the whole second of `instant` (UTC), grouped by
// kind, newest first within a kind. A stored kind name that names no kind reads as Stats, a time
// that does not parse as 1970-01-01 00:00:00 UTC; rows that cannot be read are left out. Errors
// (checkout, query) are returned.
core::Result<std::map<model::results::MetricKind, std::vector<model::results::MetricEvent>>>
get_before(std::chrono::system_clock::time_point instant);

// Deletes exactly the records get_before(instant) reads; gives how many.
core::Result<std::uint64_t> delete_before(std::chrono::system_clock::time_point instant);

}  // namespace quarn::store::db::telemetry_db
