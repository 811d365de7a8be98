#pragma once

// The store's schema: the ten steps that built it, in the order they shipped, and the runner that
// brings a database up to date. The stored schema never changes shape outside a new step.

#include <span>
#include <string_view>

#include "store/db/connection.h"
#include "store/db/db_error.h"

namespace quarn::store::db::db_pool {

// Display text of the migration runner's refusal of a newer database.
inline constexpr std::string_view kTooHighText =
    "Attempt to migrate a database with a migration number that is too high";

// The ten schema steps, in order; step N brings the database to version N.
std::span<const std::string_view> migrations();
inline constexpr int kLatestVersion = 10;

// Brings the database on `conn` to the last version of `steps`, reading and writing the version in
// "PRAGMA user_version". All pending steps run in one transaction with the version update; any
// failing statement rolls everything back. A database at a version above the number of steps is
// left alone with the MigrationTooHigh error (display text kTooHighText). Blocks.
DbStatus apply_migrations(Connection& conn, std::span<const std::string_view> steps = migrations());

// "PRAGMA user_version" of the database on `conn`.
DbResult<int> user_version(Connection& conn);

// ---- pool settings (changed only by tests) ----

}  // namespace quarn::store::db::db_pool
