#include "client/socket_actions/migrate_device.h"

#include "logger/logger.h"
#include "model/results/metric.h"
#include "store/db/notify_db.h"
#include "store/db/settings_table.h"
#include "store/db/tasks_db.h"
#include "store/db/telemetry_db.h"

namespace quarn::actions::migrate_device {

namespace {
constexpr std::string_view kLogTarget = "quarn::actions::migrate_device";

namespace setting = db::setting;

std::string ack_data(std::string_view device_id, std::string_view new_device_id,
                     std::string_view event, std::string_view status) {
  const websockets::MigrateDeviceAck ack{std::string(device_id), std::string(event),
                                         std::string(new_device_id), std::string(status)};
  return ack.serialize();
}

// The device id and the new id of a pending migration made permanent: a telemetry row Migration
// "success", the new id stored as "device_id" (a failure gives none), "new_device_id" deleted.
// None when nothing is pending. Blocks.
std::optional<std::pair<std::string, std::string>> make_migration_permanent() {
  const auto new_device_id = db::settings_db::get(setting::new_device_id.key);
  if (!new_device_id) return std::nullopt;
  db::telemetry_db::insert(command::MetricKind::Migration, std::string("success"));
  if (!db::settings_db::set(setting::device_id.key, *new_device_id).ok()) return std::nullopt;
  QLOG_INFO("Migration to new_device_id: {} successful", *new_device_id);
  if (auto removed = db::settings_db::remove(setting::new_device_id.key); !removed.ok()) {
    QLOG_ERROR("Failed to delete 'new_device_id' row: {}", removed.error().display());
  }
  return std::pair(db::settings_db::get(setting::device_id.key).value_or(""), *new_device_id);
}

// A telemetry row of kind Migration.
rt::Task<void> record_migration_metric(std::string value) {
  std::optional<std::string> stored = std::move(value);
  co_await rt::run_blocking(&db::telemetry_db::insert, command::MetricKind::Migration,
                            std::move(stored));
}

}  // namespace

void purge_database() {
  const auto new_device_id = db::settings_db::get(setting::new_device_id.key);
  if (!new_device_id) return;
  QLOG_INFO("Purging database for migration to device_id: {}", *new_device_id);
  // Each table goes on its own: a failed first purge must not keep the old queue alive. Start-up
  // goes on either way, but a table still holding the old device's rows is worth a line.
  if (auto purged = db::notify_db::purge(); !purged) {
    QLOG_ERROR("Failed to purge the notifications table: {}", purged.error().display());
  }
  if (auto purged = db::tasks_db::purge(); !purged) {
    QLOG_ERROR("Failed to purge the task_track table: {}", purged.error().display());
  }
}

rt::Task<void> complete_migration(const dorvale_client::DorvaleClient& client,
                                  const websockets::OutgoingSender& sender) {
  const auto ids = co_await rt::run_blocking(&make_migration_permanent);
  if (!ids) co_return;
  std::string data = ack_data(ids->first, ids->second, "Migration successful", "success");
  std::string event = "migrate_device_ack";
  // The reply logs its own failure; the migration stands either way.
  co_await websockets::queue_result(client, std::move(data), std::move(event), sender);
}

rt::Task<void> start_migration(const websockets::MigrateDevice& request,
                               const dorvale_client::DorvaleClient& client,
                               const websockets::OutgoingSender& sender, RestartAgent restart) {
  co_await record_migration_metric("start");
  QLOG_WARN("Starting migration from device_id: {} to new_device_id: {}. Service will restart.",
            request.device_id, request.new_device_id);
  std::string event = "migrate_device_ack";
  std::string pending =
      ack_data(request.device_id, request.new_device_id, "Starting migration", "pending");
  // Each reply logs its own failure; the migration goes on either way.
  co_await websockets::queue_result(client, std::move(pending), event, sender);

  auto store = [key = setting::new_device_id.key, id = request.new_device_id] {
    return db::settings_db::set(key, id);
  };
  Status stored = co_await rt::run_blocking(std::move(store));
  if (!stored) {
    QLOG_ERROR("Migration failed, couldn't write new_device_id: {}", stored.error().display());
    co_await record_migration_metric("fail");
    std::string failed = ack_data(request.device_id, request.new_device_id,
                                  "Migration failed, couldn't write new_device_id", "failed");
    co_await websockets::queue_result(client, std::move(failed), event, sender);
    co_return;
  }

  auto restarting = restart();
  Status restarted = co_await std::move(restarting);
  if (!restarted) {
    QLOG_ERROR("Failed to restart agent after migration");
    QLOG_WARN("Restart failed: {}", restarted.error().display());
  }
}

bool rollback_migration(db::SettingsView settings) {
  if (!db::settings_db::get(setting::new_device_id.key)) return false;
  const std::string device_id = db::settings_db::get(setting::device_id.key).value_or("");
  QLOG_ERROR("Migration failed, rolling back to device_id: {}", device_id);
  if (auto removed = db::settings_db::remove(setting::new_device_id.key); !removed.ok()) {
    QLOG_ERROR("Failed to delete 'new_device_id' row: {}", removed.error().display());
  }
  if (!settings.reload(false).ok()) {
    QLOG_ERROR("Failed to reload settings after failed migration");
    return false;
  }
  db::telemetry_db::insert(command::MetricKind::Migration, std::string("fail"));
  return true;
}

}  // namespace quarn::actions::migrate_device
