#pragma once

// An "update" frame offers another agent version. A newer one becomes an Upgrade task in the
// task queue, which the task runners carry out like any other task.

#include <optional>
#include <string>

#include "model/settings/settings_messages.h"
#include "model/task_model.h"

namespace quarn::execution::update {

// The Upgrade task of an offer: id "dvc_task_upgrade_" + a new random UUID v4, ordinary (not
// asynchronous), no device id, the version, hash and URL copied unchanged.
model::Task upgrade_task_for(const model::settings::UpdateInfo& info);

// Queues an upgrade when the offered "latest_version" (read as a semantic version; anything else
// counts as 0.0.0) is higher than this agent's and the updates table allows an attempt at that
// version within the hour. The task is stored with `tasks_cache::insert`; a store error is
// logged (ERROR "Unable to insert upgrade task track, error: ..."). Nothing is acknowledged or
// downloaded ahead. Gives the id of the stored task, none when nothing was stored. Blocks
// briefly on the store.
std::optional<std::string> queue_upgrade_task(const model::settings::UpdateInfo& info);

}  // namespace quarn::execution::update
