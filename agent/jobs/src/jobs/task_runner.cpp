#include "jobs/task_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/deadline.h"
#include "core/overloaded.h"
#include "execution/command/windows_commands.h"
#include "execution/install/package_run.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "model/results/metric.h"
#include "model/timing/retry_timing.h"
#include "store/db/settings_rules.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "store/db/telemetry_db.h"
#include "system/files/file_system.h"

namespace quarn::runner {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "quarn::tasks";

using command::CommandResult;
using command::InstallResult;
using command::ProgressEvent;
using command::ResultList;
using command::RunResult;
using command::TaskResult;
using db::tasks_db::TaskStatus;
using task_model::CancelTask;
using task_model::Command;
using task_model::Install;
using task_model::SelfDestruct;
using task_model::Upgrade;

// A package run that throws would otherwise lose the race to nothing and hold the task until its
// time limit: its exception becomes the run's failure instead. (A dropped run's abort is discarded
// with the rest of the run.)
rt::Task<RunResult> package_run_or_failure(rt::Task<RunResult> run, std::string task_id) {
  std::optional<std::string> failure;
  try {
    RunResult r = co_await std::move(run);
    co_return r;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ResultList failed;
  failed.emplace_back(ProgressEvent::create(std::move(task_id),
                                            fmt::format("Package run failed: {}", *failure),
                                            std::nullopt, std::nullopt));
  co_return fail(std::move(failed));
}

RunResult failure_of(TaskResult record) {
  ResultList failed;
  failed.push_back(std::move(record));
  return fail(std::move(failed));
}

RunResult success_of(TaskResult record) {
  ResultList done;
  done.push_back(std::move(record));
  return done;
}

// One telemetry row of kind Task: {"duration_as_millis":N,"successful":B,"type":T} (the keys in
// ascending order).
rt::Task<void> record_task_metric(std::string_view type,
                                  std::chrono::steady_clock::time_point started, bool successful) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::string value;
  utils::json::Writer w(value);
  w.begin_object();
  w.key("duration_as_millis");
  w.number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
  w.key("successful");
  w.boolean(successful);
  w.key("type");
  w.string(type);
  w.end_object();
  std::optional<std::string> stored = std::move(value);
  co_await rt::run_blocking(&db::telemetry_db::insert, command::MetricKind::Task,
                            std::move(stored));
}

rt::Task<RunResult> execute_install(const Task& task, const Install& install,
                                    db::SettingsView settings, net::HttpClient download_client,
                                    const RunOptions& options) {
  QLOG_INFO("Package to be run: {}, id: {}", install.package.name, task.id);
  const auto started = std::chrono::steady_clock::now();
  const PackageLimit limit = package_limit(install.package.timeout);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit.timer);
  PackageRunner runner = options.run_package ? options.run_package : PackageRunner(install::run);
  auto run =
      package_run_or_failure(runner(install.package, std::move(settings),
                                    std::move(download_client), task.id, limit.time_limit_ms),
                             task.id);
  auto deadline = rt::deadline(timer);
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(run) || std::move(deadline));
  co_await rt::throw_if_dropped();

  std::optional<RunResult> result;
  if (raced.index() == 0) {
    result.emplace(std::move(std::get<0>(raced)));
  } else {
    rt::check_expired(std::get<1>(raced));
    result.emplace(failure_of(
        ProgressEvent::create(task.id, std::string(kPackageTimeout), std::nullopt, std::nullopt)));
  }
  co_await record_task_metric("install", started, result->ok());
  co_return std::move(*result);
}

rt::Task<RunResult> execute_command(const Task& task, const Command& cmd,
                                    const RunOptions& options) {
  const std::string starting = fmt::format("Starting to execute: {}", task.id);
  QLOG_INFO("{}", starting);
  // Stored at once: the backend learns that the command started whatever happens next. A
  // failure is logged by the store.
  co_await rt::run_blocking(&db::task_life::store_progress, task.id, std::nullopt, starting);

  const auto started = std::chrono::steady_clock::now();
  RunResult result = co_await command::run_with_timeout(task.id, cmd, options.command_limit);
  co_await rt::throw_if_dropped();
  co_await record_task_metric("command", started, result.ok());
  co_return result;
}

rt::Task<RunResult> execute_self_destruct(const Task& task, const SelfDestruct& payload,
                                          const RunOptions& options) {
  QLOG_WARN("Lumo agent uninstalling: {}", task.id);
  std::vector<TaskResult> received;
  received.emplace_back(CommandResult::create(task.id, std::string("SelfDestruct command received"),
                                              std::nullopt, 0));
  co_await rt::run_blocking(&db::task_life::store_results, std::move(received));

  if (options.self_destruct_delay.count() > 0) co_await rt::sleep(options.self_destruct_delay);

  Status uninstalled = co_await command::windows_commands::uninstall_agent(payload.guid);
  if (!uninstalled) {
    co_return success_of(CommandResult::create(
        task.id, std::nullopt,
        fmt::format("SelfDestruct command failed: {}", uninstalled.error().display()),
        std::nullopt));
  }
  co_return success_of(CommandResult::create(
      task.id, std::string("Something went wrong, SelfDestruct command should not have returned"),
      std::nullopt, 0));
}

rt::Task<RunResult> execute_upgrade(const Task& task, const Upgrade& payload,
                                    net::HttpClient download_client, const RunOptions& options) {
  QLOG_INFO("Lumo agent upgrading");
  // The task row goes first: an installer that restarts the agent must not find the Upgrade
  // queued again. The result is stored and delivered without the row all the same.
  auto deleted = co_await rt::run_blocking(&db::task_life::forget, task.id);
  if (!deleted)
    QLOG_ERROR("Unable to delete upgrade task {}: {}", task.id, deleted.error().display());

  Status upgraded = co_await auto_updater::upgrade_agent(
      payload.latest_version, payload.latest_version_hash, payload.latest_version_url,
      std::move(download_client), options.upgrade);
  if (!upgraded) {
    co_return success_of(CommandResult::create(
        task.id, std::nullopt,
        fmt::format("Upgrade command failed: {}", upgraded.error().display()), std::nullopt));
  }
  co_return success_of(CommandResult::create(
      task.id, std::string("Something went wrong, upgrade command should not have returned"),
      std::nullopt, 0));
}

// The records and final status that a run's answer is stored as.
struct Outcome {
  std::vector<TaskResult> records;
  TaskStatus status;
};

Outcome outcome_of(const std::string& task_id, RunResult result) {
  if (result) return {std::move(*result), TaskStatus::Done};

  const std::string failed_text = fmt::format("Failed to run task '{}'", task_id);
  QLOG_ERROR("{}", failed_text);
  ResultList& failed = result.error();

  bool has_progress = false;
  bool has_command = false;
  for (const auto& record : failed) {
    has_progress = has_progress || std::holds_alternative<ProgressEvent>(record.value());
    has_command = has_command || std::holds_alternative<CommandResult>(record.value());
  }
  // A command that could not start or ran out of time is reported by its own CommandResult,
  // which carries the reason; an InstallResult made of progress texts would lose it.
  if (has_command && !has_progress) return {std::move(failed), TaskStatus::Failed};

  InstallResult report =
      install::failed_run_report(task_id, failed, db::tasks_db::get_pending_sync());
  std::vector<TaskResult> records;
  records.emplace_back(std::move(report));
  return {std::move(records), TaskStatus::Failed};
}

}  // namespace

PackageLimit package_limit(std::uint64_t timeout_minutes) {
  constexpr std::uint64_t kMsPerMinute = 60'000;
  const std::uint64_t ms =
      timeout_minutes > std::numeric_limits<std::uint64_t>::max() / kMsPerMinute
          ? std::numeric_limits<std::uint64_t>::max()
          : timeout_minutes * kMsPerMinute;
  using Ns = std::chrono::nanoseconds;
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Ns::max()).count());
  const Ns timer =
      ms >= kMaxMs ? Ns::max() : Ns(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  const auto limit_ms = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
  return {timer, limit_ms};
}

rt::Task<Result<RunResult>> execute_task(Task task, db::SettingsView settings,
                                         net::HttpClient download_client, RunOptions options) {
  // The run of the task's kind, not started yet; none for a CancelTask, which the socket-message
  // handler completes itself.
  using Run = std::optional<rt::Task<RunResult>>;
  Run run =
      std::visit(overloaded{
                     [&](const Install& install) -> Run {
                       return execute_install(task, install, std::move(settings),
                                              std::move(download_client), options);
                     },
                     [&](const Command& cmd) -> Run { return execute_command(task, cmd, options); },
                     [&](const SelfDestruct& self_destruct) -> Run {
                       return execute_self_destruct(task, self_destruct, options);
                     },
                     [&](const Upgrade& upgrade) -> Run {
                       return execute_upgrade(task, upgrade, std::move(download_client), options);
                     },
                     [](const CancelTask&) -> Run { return std::nullopt; },
                 },
                 task.kind.value());
  if (!run) co_return fail(std::string(kCancelTaskMayNotRun));
  RunResult r = co_await std::move(*run);
  co_return r;
}

std::optional<std::chrono::steady_clock::time_point> start_run(const Task& task) {
  const auto started = std::chrono::steady_clock::now();
  if (log::level_enabled(log::Level::Debug)) {
    QLOG_DEBUG("Task to execute:\n{}", task.to_pretty_json());
  }
  auto updated = db::task_life::start(task.id);
  if (!updated) {
    QLOG_ERROR("Unable to update status: {}", updated.error().display());
  } else if (*updated == db::task_life::Step::Refused) {
    QLOG_INFO("Task {} has already ended (cancelled); not running it", task.id);
    return std::nullopt;
  }
  return started;
}

rt::Task<void> complete_run(Task task, std::chrono::steady_clock::time_point started,
                            db::SettingsView settings, net::HttpClient download_client,
                            RunOptions options) {
  const db::task_life::StoreRetry store_retry = options.store_retry;
  Result<RunResult> executed = co_await execute_task(
      task, std::move(settings), std::move(download_client), std::move(options));
  // A cancelled run stores nothing further: the cancel handling has recorded its outcome.
  co_await rt::throw_if_dropped();
  Outcome outcome{{}, TaskStatus::Failed};
  if (!executed) {
    // Only a CancelTask gets here; the socket-message handler completes it with its own result.
    // Its row must still leave InProgress, so it is ended as a failure without records.
    QLOG_ERROR("{}", executed.error().display());
  } else {
    // The report reads the store.
    outcome = co_await rt::run_blocking(&outcome_of, task.id, std::move(*executed));
  }
  // A result that cannot be stored now (a full disk) is kept and stored later; the task stays
  // InProgress meanwhile, so it does not run again while the agent lives.
  auto storing = db::task_life::finish_until_stored(std::move(outcome.records), task.id,
                                                    outcome.status, store_retry);
  co_await std::move(storing);
  QLOG_DEBUG("Task {} took: {}", task.id,
             utils::format_duration(std::chrono::steady_clock::now() - started));
}

rt::Task<void> run_task(Task task, db::SettingsView settings, net::HttpClient download_client,
                        RunOptions options) {
  auto starting = [&task] { return start_run(task); };
  const auto started = co_await rt::run_blocking(std::move(starting));
  if (!started) co_return;
  co_await complete_run(std::move(task), *started, std::move(settings), std::move(download_client),
                        std::move(options));
}

std::optional<fs::path> task_download_folder(const fs::path& download_location,
                                             std::string_view task_id) {
  return file_system::plain_child(download_location, task_id);
}

rt::Task<void> delete_task_downloads(const Task& task, std::optional<std::chrono::seconds> keep_for,
                                     fs::path download_location) {
  // Kept folders are removed by age by the periodic download clean-up.
  if (keep_for) co_return;
  const auto* install = std::get_if<Install>(&task.kind.value());
  if (install == nullptr) co_return;

  auto folder = task_download_folder(download_location, task.id);
  if (!folder) {
    QLOG_WARN("Task id {:?} is not a plain folder name; no download folder removed", task.id);
    co_return;
  }
  // The checks walk the file system: on the blocking pool.
  auto removable = [&folder, &download_location, &task]() -> bool {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*folder, ec))) return false;
    // Nothing is removed from a download location that is no longer the agent's to work in.
    if (auto usable = db::settings_db::open_download_location(download_location,
                                                              platform::MissingFolders::Refuse);
        !usable) {
      QLOG_WARN("Leaving the download folder of task {}: {}", task.id, usable.error().display());
      return false;
    }
    // Only a folder the agent made for this task: a foreign folder that happens to carry the
    // task's name stays.
    if (!file_system::is_task_folder(*folder)) {
      QLOG_DEBUG("Leaving '{}': not a task download folder of this agent", folder->string());
      return false;
    }
    return true;
  };
  const bool remove = co_await rt::run_blocking(std::move(removable));
  if (!remove) co_return;
  Status removed = co_await file_system::remove_dir_all(*folder);
  if (!removed) {
    QLOG_ERROR("Failed to remove installation media: {}; error: {}", install->package.name,
               removed.error().display());
  }
}

}  // namespace quarn::runner
