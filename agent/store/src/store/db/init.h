#pragma once

// Store initialisation at start: brings the database to the latest schema, seeds the settings
// the agent cannot run without, re-queues tasks interrupted by the last stop and starts the
// process's logger from the stored log settings. Runs once per process, before anything else
// uses the store or the logger (console mode and the service job; never the settings commands).

#include <functional>

#include "store/db/settings_table.h"

namespace quarn::store::db {

// Starts the process's logger with the stored log settings.
using LoggerStarter = std::function<void(const settings_db::LogSettings&)>;

// The agent's logger: `init_logger` with the settings, the data folder, the name "KIVLumoAgent"
// and the target prefix "quarn".
void start_agent_logger(const settings_db::LogSettings& log_settings);

// In order: hands the stored backend key down to the signing code (backend_key.h); tightens the
// database files (0600) and the data folder (0700; not a shared or sticky folder) to their owner;
// applies the migrations; seeds "dorvale_url", "device_id",
// "device_keypair_pem" and "sockets_url" where they have no row (a new id and key pair are made
// every time and kept only when the key is absent); puts InProgress and Restarting tasks back to
// Queued; starts the logger and logs each stored setting it will not use
// (settings_db::report_refused_stored_settings). Then a failed migration or seed is fatal (ERROR
// "Unable to init database: <reason>" and a panic), except a database newer than this program,
// which is logged at WARN and used as it is (no seeding). A pool that cannot be created is fatal
// before the logger exists. Blocks.
void init_database();
// The same with another logger start (tests).
void init_database(const LoggerStarter& start_logger);

}  // namespace quarn::store::db
