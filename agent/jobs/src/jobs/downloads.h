#pragma once

// The download jobs: the background pre-download workers and the clean-up of old task download
// folders.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "model/package/package_step.h"
#include "model/task_model.h"
#include "net/http_client.h"

namespace quarn::client::backend {
class DorvaleClient;
}

namespace quarn::jobs {

// Deletes task download folders older than `keep_downloads_for_minutes` (one day when unset),
// at start and then every `period` (fixed by the caller) after the end of a pass. Loops for the
// life of the process.
core::Task<void> clean_downloads_loop(std::chrono::nanoseconds period,
                                      std::shared_ptr<client::backend::DorvaleClient> client);

// One pass of the clean-up: deletes the task download folders this agent made
// (`system::files::is_task_folder`) directly in `location` and last changed at least `keep_for`
// ago (a `keep_for` beyond about 292 years counts as that long: no folder is that old), except
// the folders of tasks still Queued, InProgress or Restarting; every other folder
// there is left alone (logged at DEBUG once it is old enough to have gone). Nothing is
// deleted when the tasks in use cannot be read, or when `location` is not a download location
// the agent may work in (`settings_db::open_download_location`: a protected folder, a link, a
// folder another account can change); both are logged at ERROR. A missing `location` has
// nothing to delete. Other failures are logged by the deletion and never end the pass.
core::Task<void> clean_downloads_pass(std::filesystem::path location,
                                      std::chrono::seconds keep_for);

// How a worker fetches one step's assets: (task id, label, step) -> success or the error.
using PrepareStep = std::function<core::Task<core::Status>(std::string task_id, std::string label,
                                                           model::package::PackageStep step)>;

// One download worker: takes one task list at a time from `queue` and fetches the assets of its
// install steps ahead of their run; subscribes to `cancel_tx` per download. Ends when the queue
// is closed (every sender gone).
core::Task<void> background_downloader_loop(
    core::QueueReceiver<std::vector<::quarn::model::Task>> queue,
    core::BroadcastSender<std::string> cancel_tx,
    std::shared_ptr<client::backend::DorvaleClient> client, net::HttpClient download_client);

// The worker with the fetch of a step given: for each Install task of each list (passed over
// whole when its package or any step has conditions), each step in list order whose download
// lock (keyed by task and step id) is free is prepared, racing a cancellation of the task on
// `cancel_tx`; a cancellation drops the task's remaining steps. Failures are logged at DEBUG.
core::Task<void> run_background_downloads(
    core::QueueReceiver<std::vector<::quarn::model::Task>> queue,
    core::BroadcastSender<std::string> cancel_tx, PrepareStep prepare);

}  // namespace quarn::jobs
