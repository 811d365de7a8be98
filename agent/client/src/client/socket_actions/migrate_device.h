#pragma once

// Device migration at start: while a migration to a new device id is pending (the setting
// "new_device_id" is set), the task queue and the stored results belong to the old identity and
// are dropped before any job starts.

#include <functional>

#include "client/backend/dorvale_client.h"
#include "client/websocket/outgoing_queue.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/settings/settings_messages.h"
#include "store/db/settings_view.h"

namespace quarn::client::socket_actions {

// When "new_device_id" is set (not absent, empty or unreadable): logs INFO "Purging database for
// migration to device_id: <id>", empties the notifications table, then the task_track table.
// Either purge may fail without stopping the other; failures are not reported. Blocks; runs once,
// before the task, notification and socket jobs exist.
void purge_database();

// Makes a pending migration permanent once a session under the new id has handled a frame (the
// store's part on the blocking pool): a telemetry row Migration "success", the new id stored as
// "device_id" (a failure stops here silently and the whole completion repeats after the next
// frame), "new_device_id" deleted, and the signed "migrate_device_ack" reply with status "success"
// queued on `sender`. Nothing pending: nothing happens. The client's settings are not reloaded.
core::Task<void> complete_migration(const backend::DorvaleClient& client,
                                    const websocket::OutgoingSender& sender);

// Rolls a pending migration back after a failed connection: deletes "new_device_id" and reloads
// the settings (which then use the stored "device_id" again), then writes the telemetry row
// Migration "fail". True when rolled back; false when nothing was pending or the reload failed.
// Blocks on the database: coroutines run it on the blocking pool.
bool rollback_migration(store::db::SettingsView settings);

// The agent's own restart: success means the process is on its way out.
using RestartAgent = std::function<core::Task<core::Status>()>;

// Starts a migration ordered by a verified "migrate_device" request: a telemetry row Migration
// "start", a WARN line, the signed "migrate_device_ack" reply with status "pending" queued on
// `sender`, then the new id stored as "new_device_id" (no validation: it is only ever used
// encoded). When that write fails: ERROR "Migration failed, couldn't write new_device_id: ...",
// a telemetry row Migration "fail", the reply with status "failed", and no restart. Otherwise
// `restart` is awaited (normally the process ends during it); a failed restart logs ERROR
// "Failed to restart agent after migration" and the migration completes within the running
// session. The client's settings are not reloaded here. Blocks briefly on the store.
core::Task<void> start_migration(const model::settings::MigrateDevice& request,
                                 const backend::DorvaleClient& client,
                                 const websocket::OutgoingSender& sender, RestartAgent restart);

}  // namespace quarn::client::socket_actions
