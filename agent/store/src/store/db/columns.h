#pragma once

// Values as the store's columns and parameters hold them: lists of row ids and time columns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/db_error.h"

namespace quarn::store::db::db_pool {

// ---- row id lists ----

// A list of row ids as one parameter: the JSON array text to bind into
// "... WHERE ROWID IN (SELECT value FROM json_each(?))", so ids never enter the statement text.
// Ids above the signed 64-bit range (which no row can have) are a Conversion error.
DbResult<std::string> rowid_list(std::span<const std::uint64_t> rowids);

// Deletes the rows of `table` (a table module's own name, never outside text) with these ids in
// one statement on a write checkout; gives how many were deleted. Blocks. Errors: rowid_list's
// (before the checkout), the checkout's, the statement's.
DbResult<std::uint64_t> delete_rowids(std::string_view table,
                                      std::span<const std::uint64_t> rowids);

// ---- time columns ----

// The UTC instant as SQLite's CURRENT_TIMESTAMP writes it, "%Y-%m-%d %H:%M:%S" (fractions of a
// second dropped), so that text order equals time order.
std::string format_timestamp(std::chrono::system_clock::time_point instant);
// Reads a time column written in that form (exactly "YYYY-MM-DD HH:MM:SS", a valid date and
// time); none for any other text.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

}  // namespace quarn::store::db::db_pool
