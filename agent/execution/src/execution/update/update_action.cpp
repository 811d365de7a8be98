/*
 * Turns an update offer into a stored Upgrade task. queue_upgrade_task reads both versions
 * leniently and stops unless the offer is strictly newer. It then asks the updates table about
 * that version and builds the task with upgrade_task_for. It stores the task in the task cache and
 * returns its id.
 */
#include "execution/update/update_action.h"

#include "client/tasks_cache.h"
#include "execution/update/auto_updater.h"
#include "logger/logger.h"
#include "model/text/format_utils.h"
#include "model/version.h"
#include "store/db/updates_db.h"

namespace quarn::execution::update {

namespace {
constexpr std::string_view kLogTarget = "quarn::actions::update";

using update::Version;

// Unparsable text gives a default Version instead of an error, so the comparison below always has
// two values.
Version version_or_zero(std::string_view text) {
  auto parsed = Version::parse(text);
  return parsed ? std::move(*parsed) : Version{};
}
}  // namespace

model::Task upgrade_task_for(const model::settings::UpdateInfo& info) {
  model::Task task;
  task.id = "dvc_task_upgrade_" + model::text::new_idempotency_key();
  task.is_async = false;
  task.kind =
      model::Upgrade{info.latest_version, info.latest_version_hash, info.latest_version_url};
  return task;
}

std::optional<std::string> queue_upgrade_task(const model::settings::UpdateInfo& info) {
  const Version offered = version_or_zero(info.latest_version);
  const Version own = version_or_zero(model::kVersion);
  if (own >= offered) return std::nullopt;
  // The same key the upgrade itself records its attempt under.
  if (!store::db::updates_db::can_attempt_update(update::kAgentProduct, offered.to_string(),
                                                 update::kThrottleWindowSeconds)) {
    return std::nullopt;
  }
  model::Task task = upgrade_task_for(info);
  // Copied before the move into the cache, after which the task's fields can't be read.
  std::string id = task.id;
  auto inserted = client::tasks_cache::insert(std::move(task));
  if (!inserted) {
    QLOG_ERROR("Unable to insert upgrade task track, error: {}", inserted.error().display());
    return std::nullopt;
  }
  return id;
}

}  // namespace quarn::execution::update
