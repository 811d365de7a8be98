#pragma once

// The updates table: per product ("KIVLumoAgent", "KIVLumoUpdater") the last version an install
// was attempted for and when. An attempt at the same version is refused until a window of time
// has passed; another version is allowed at once.
//
// Both operations are synchronous, borrow one pooled connection, and never log.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace quarn::db::updates_db {

// True unless an attempt at exactly this product and version text was recorded within the last
// `window_seconds` seconds before `now` (full date-times to the second are compared). Also true
// when the store fails, so an upgrade is never blocked by a broken table.
bool can_attempt_update(
    std::string_view product, std::string_view version, std::uint64_t window_seconds,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Records an attempt at `version` now, replacing the product's previous record whatever its
// version. Gives the number of rows written, or the store's error for the caller to report.
Result<std::uint64_t> record_attempt(std::string_view product, std::string_view version);

}  // namespace quarn::db::updates_db
