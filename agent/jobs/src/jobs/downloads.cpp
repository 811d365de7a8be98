#include "jobs/downloads.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <set>
#include <variant>

#include "client/backend/dorvale_client.h"
#include "core/random.h"
#include "execution/install/package_run.h"
#include "execution/install/step_download_lock.h"
#include "logger/logger.h"
#include "store/db/settings_rules.h"
#include "store/db/tasks_db.h"
#include "system/files/file_system.h"

namespace quarn::jobs {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::downloads";
namespace asio = boost::asio;
using ::quarn::model::Task;

constexpr std::chrono::seconds kDefaultKeep{86400};

// The keeping time as the folder ages are compared: in nanoseconds, where the largest count of
// whole seconds that fits (about 292 years) stands for every longer one. A plain conversion of a
// "keep for ever" value would wrap to a negative time and make every folder old.
std::chrono::nanoseconds keeping_time(std::chrono::seconds keep_for) {
  constexpr std::chrono::seconds kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (keep_for > kLongest) return kLongest;
  if (keep_for < std::chrono::seconds::zero()) return std::chrono::nanoseconds::zero();
  return keep_for;
}

bool has_conditions(const model::package::Package& package) {
  if (package.steps.empty()) return false;
  if (package.conditions) return true;
  for (const auto& step : package.steps) {
    if (step.conditions) return true;
  }
  return false;
}

// A race waits on until one branch succeeds, so the preparation never throws out of it: an
// exception becomes its error.
core::Task<core::Status> guarded_prepare(PrepareStep prepare, std::string task_id,
                                         std::string label, model::package::PackageStep step) {
  std::optional<std::string> thrown;
  try {
    core::Status done = co_await prepare(std::move(task_id), std::move(label), std::move(step));
    co_return done;
  } catch (const boost::system::system_error& e) {
    // Losing the race aborts the preparation; that must end it, not turn into a result.
    if (e.code() == asio::error::operation_aborted) throw;
    thrown = e.what();
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_return core::fail(*thrown);
}

// Ends when the task's id is broadcast, or when the broadcast can no longer be followed (closed,
// or this listener fell too far behind to know): either way the download stops.
core::Task<void> listen_for_cancel(core::BroadcastReceiver<std::string> rx, std::string task_id) {
  for (;;) {
    std::string id;
    try {
      id = co_await rx.recv();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return;
    }
    if (id == task_id) co_return;
  }
}

// Gives the preparation's result, or nothing when the cancellation came first. Which branch the
// race looks at first is drawn each time, so neither is favoured.
core::Task<std::optional<core::Status>> race_cancel(core::Task<core::Status> prepared,
                                                    core::Task<void> cancelled) {
  using namespace asio::experimental::awaitable_operators;
  if (core::thread_rng().below(2) == 0) {
    auto raced = co_await (std::move(prepared) || std::move(cancelled));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::nullopt;
  }
  auto raced = co_await (std::move(cancelled) || std::move(prepared));
  if (raced.index() == 1) co_return std::get<1>(std::move(raced));
  co_return std::nullopt;
}

// Fetches the steps of one Install task in list order; a cancellation of the task drops the rest.
core::Task<void> download_task(const Task& task, const model::package::Package& package,
                               const core::BroadcastSender<std::string>& cancel_tx,
                               const PrepareStep& prepare) {
  for (const model::package::PackageStep& step : package.steps) {
    std::shared_ptr<core::AsyncMutex> lock =
        execution::install::step_download_lock(task.id, step.id);
    std::optional<core::AsyncMutex::Permit> permit = lock->try_acquire();
    if (!permit) {
      QLOG_DEBUG("Download for {}, step {} is already running, skipping", task.id, step.id);
      continue;
    }
    QLOG_DEBUG("Starting download for {}, step {} in background", task.id, step.id);
    core::BroadcastReceiver<std::string> rx = cancel_tx.subscribe();
    std::string label = fmt::format("Background: {}/{}", task.id, step.id);
    auto prepared = guarded_prepare(prepare, task.id, std::move(label), step);
    auto cancelled = listen_for_cancel(std::move(rx), task.id);
    std::optional<core::Status> outcome =
        co_await race_cancel(std::move(prepared), std::move(cancelled));
    if (!outcome) {
      QLOG_DEBUG("Background download for {}, step {} canceled", task.id, step.id);
      co_return;
    }
    if (*outcome) {
      QLOG_DEBUG("Background download for {}, step {} finished", task.id, step.id);
    } else {
      QLOG_DEBUG("Background download for {}, step {} failed: {}", task.id, step.id,
                 outcome->error().message());
    }
  }
}

// The background form of the step preparation: no progress records.
core::Task<core::Status> prepare_step(std::string task_id, std::string label,
                                      model::package::PackageStep step,
                                      store::db::SettingsView settings,
                                      net::HttpClient download_client) {
  core::Status done = co_await execution::install::prepare_assets(
      std::move(task_id), std::move(label), step, std::move(settings), std::move(download_client),
      false);
  co_return done;
}

}  // namespace

core::Task<void> clean_downloads_pass(std::filesystem::path location,
                                      std::chrono::seconds keep_for) {
  // The ids of the tasks whose folders stay, or none when nothing is deleted. It walks the file
  // system and reads the store: on the blocking pool.
  auto spared = [&location]() -> std::optional<std::set<std::string>> {
    // Nothing there yet: nothing to delete.
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(location, missing))) {
      return std::nullopt;
    }
    // The location is checked as at every use: one that is no longer the agent's to work in (a
    // link put in its place, another account's folder) is not worked in.
    if (auto usable = store::db::settings_db::open_download_location(
            location, platform::MissingFolders::Refuse);
        !usable) {
      QLOG_ERROR("{}; nothing deleted", usable.error().display());
      return std::nullopt;
    }
    auto live = store::db::tasks_db::live_task_ids();
    if (!live) {
      QLOG_ERROR("Couldn't read the tasks in use; no download folder deleted: {}",
                 live.error().display());
      return std::nullopt;
    }
    return std::set<std::string>(live->begin(), live->end());
  };
  std::optional<std::set<std::string>> kept = co_await core::run_blocking(std::move(spared));
  if (!kept) co_return;
  std::set<std::string> spare = std::move(*kept);
  // Whatever else lies in the download location (it may be any folder an administrator names)
  // is not the agent's to delete.
  system::files::MayDelete may_delete = [spare = std::move(spare)](const std::filesystem::path& p) {
    if (spare.count(p.filename().string()) != 0) return false;
    if (!system::files::is_task_folder(p)) {
      QLOG_DEBUG("Leaving '{}': not a task download folder of this agent", p.string());
      return false;
    }
    return true;
  };
  const std::chrono::nanoseconds age = keeping_time(keep_for);
  const std::optional<std::chrono::system_clock::time_point> now;
  co_await system::files::delete_dirs_older_than(std::move(location), age, std::move(may_delete),
                                                 now);
}

core::Task<void> clean_downloads_loop(std::chrono::nanoseconds period,
                                      std::shared_ptr<client::backend::DorvaleClient> client) {
  for (;;) {
    QLOG_TRACE("[polling::clean_downloads_loop] Cleaning up old downloads");
    std::filesystem::path location = client->settings().get(store::db::setting::download_location);
    const std::chrono::seconds keep_for =
        client->settings().keep_downloads_for().value_or(kDefaultKeep);
    co_await clean_downloads_pass(std::move(location), keep_for);
    co_await core::sleep(period);
  }
}

core::Task<void> run_background_downloads(core::QueueReceiver<std::vector<Task>> queue,
                                          core::BroadcastSender<std::string> cancel_tx,
                                          PrepareStep prepare) {
  for (;;) {
    std::optional<std::vector<Task>> list = co_await queue.recv();
    if (!list) co_return;
    for (const Task& task : *list) {
      const auto* install = std::get_if<::quarn::model::Install>(&task.kind.value());
      if (install == nullptr) continue;
      if (has_conditions(install->package)) {
        QLOG_DEBUG("Skipping download for {}, as it has conditions to check", task.id);
        continue;
      }
      co_await download_task(task, install->package, cancel_tx, prepare);
    }
  }
}

core::Task<void> background_downloader_loop(core::QueueReceiver<std::vector<Task>> queue,
                                            core::BroadcastSender<std::string> cancel_tx,
                                            std::shared_ptr<client::backend::DorvaleClient> client,
                                            net::HttpClient download_client) {
  PrepareStep prepare = [settings = client->settings(),
                         download_client = std::move(download_client)](
                            std::string task_id, std::string label,
                            model::package::PackageStep step) -> core::Task<core::Status> {
    // The coroutine's frame holds its own copies: the closure may be gone before it resumes.
    return prepare_step(std::move(task_id), std::move(label), std::move(step), settings,
                        download_client);
  };
  co_await run_background_downloads(std::move(queue), std::move(cancel_tx), std::move(prepare));
}

}  // namespace quarn::jobs
