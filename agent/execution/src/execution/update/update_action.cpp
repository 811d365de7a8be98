#include "execution/update/update_action.h"

#include "client/tasks_cache.h"
#include "execution/update/auto_updater.h"
#include "logger/logger.h"
#include "model/text/format_utils.h"
#include "model/version.h"
#include "store/db/updates_db.h"

namespace quarn::actions::update {

namespace {
constexpr std::string_view kLogTarget = "quarn::actions::update";

using auto_updater::Version;

Version version_or_zero(std::string_view text) {
  auto parsed = Version::parse(text);
  return parsed ? std::move(*parsed) : Version{};
}
}  // namespace

task_model::Task upgrade_task_for(const websockets::UpdateInfo& info) {
  task_model::Task task;
  task.id = "dvc_task_upgrade_" + utils::new_idempotency_key();
  task.is_async = false;
  task.kind =
      task_model::Upgrade{info.latest_version, info.latest_version_hash, info.latest_version_url};
  return task;
}

std::optional<std::string> queue_upgrade_task(const websockets::UpdateInfo& info) {
  const Version offered = version_or_zero(info.latest_version);
  const Version own = version_or_zero(kVersion);
  if (own >= offered) return std::nullopt;
  // The same key the upgrade itself records its attempt under.
  if (!db::updates_db::can_attempt_update(auto_updater::kAgentProduct, offered.to_string(),
                                          auto_updater::kThrottleWindowSeconds)) {
    return std::nullopt;
  }
  task_model::Task task = upgrade_task_for(info);
  std::string id = task.id;
  auto inserted = tasks_cache::insert(std::move(task));
  if (!inserted) {
    QLOG_ERROR("Unable to insert upgrade task track, error: {}", inserted.error().display());
    return std::nullopt;
  }
  return id;
}

}  // namespace quarn::actions::update
