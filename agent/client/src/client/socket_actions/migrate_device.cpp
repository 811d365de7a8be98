#include "client/socket_actions/migrate_device.h"

#include "logger/logger.h"
#include "model/results/metric.h"
#include "store/db/notify_db.h"
#include "store/db/settings_db.h"
#include "store/db/tasks_db.h"
#include "store/db/telemetry_db.h"

namespace quarn::actions::migrate_device {

namespace {
constexpr std::string_view kLogTarget = "quarn::actions::migrate_device";

std::string ack_data(std::string_view device_id, std::string_view new_device_id,
                     std::string_view event, std::string_view status) {
  const websockets::MigrateDeviceAck ack{std::string(device_id), std::string(event),
                                         std::string(new_device_id), std::string(status)};
  return ack.serialize();
}

}  // namespace

void purge_database() {
  const auto new_device_id = db::settings_db::get("new_device_id");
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
  const auto new_device_id = db::settings_db::get("new_device_id");
  if (!new_device_id) co_return;
  db::telemetry_db::insert(command::MetricKind::Migration, std::string("success"));
  if (!db::settings_db::set("device_id", *new_device_id).ok()) co_return;
  QLOG_INFO("Migration to new_device_id: {} successful", *new_device_id);
  if (auto removed = db::settings_db::remove("new_device_id"); !removed.ok()) {
    QLOG_ERROR("Failed to delete 'new_device_id' row: {}", removed.error().display());
  }
  std::string data = ack_data(db::settings_db::get("device_id").value_or(""), *new_device_id,
                              "Migration successful", "success");
  std::string event = "migrate_device_ack";
  // The reply logs its own failure; the migration stands either way.
  co_await websockets::queue_result(client, std::move(data), std::move(event), sender);
}

rt::Task<void> start_migration(const websockets::MigrateDevice& request,
                               const dorvale_client::DorvaleClient& client,
                               const websockets::OutgoingSender& sender, RestartAgent restart) {
  db::telemetry_db::insert(command::MetricKind::Migration, std::string("start"));
  QLOG_WARN("Starting migration from device_id: {} to new_device_id: {}. Service will restart.",
            request.device_id, request.new_device_id);
  std::string event = "migrate_device_ack";
  std::string pending =
      ack_data(request.device_id, request.new_device_id, "Starting migration", "pending");
  // Each reply logs its own failure; the migration goes on either way.
  co_await websockets::queue_result(client, std::move(pending), event, sender);

  if (auto stored = db::settings_db::set("new_device_id", request.new_device_id); !stored) {
    QLOG_ERROR("Migration failed, couldn't write new_device_id: {}", stored.error().display());
    db::telemetry_db::insert(command::MetricKind::Migration, std::string("fail"));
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

bool rollback_migration(dorvale_client::DorvaleClient& client) {
  if (!db::settings_db::get("new_device_id")) return false;
  const std::string device_id = db::settings_db::get("device_id").value_or("");
  QLOG_ERROR("Migration failed, rolling back to device_id: {}", device_id);
  if (auto removed = db::settings_db::remove("new_device_id"); !removed.ok()) {
    QLOG_ERROR("Failed to delete 'new_device_id' row: {}", removed.error().display());
  }
  if (!client.reload_settings(false).ok()) {
    QLOG_ERROR("Failed to reload settings after failed migration");
    return false;
  }
  db::telemetry_db::insert(command::MetricKind::Migration, std::string("fail"));
  return true;
}

}  // namespace quarn::actions::migrate_device
