// Running an install package: the package's conditions, the task download folder, the steps
// tree and its walk with error modes, resumption marks and reboots.

#include "execution/install/package_run.h"

#include <fmt/format.h>

#include <chrono>

#include "execution/install/conditions.h"
#include "logger/logger.h"
#include "model/timing/env_duration.h"
#include "platform/reboot.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "system/files/file_system.h"

namespace quarn::execution::install {

namespace {
constexpr std::string_view kLogTarget = "quarn::install::package";
using model::results::InstallResult;
using model::results::ProgressEvent;
using model::results::TaskResult;
using store::db::tasks_db::TaskStatus;
using ResultList = std::vector<TaskResult>;

constexpr std::chrono::seconds kRebootWait{10};
// Test seam: a whole number of milliseconds below 10,000 shortens the wait after a reboot step.
constexpr const char* kRebootWaitVariable = "KIV_REBOOT_WAIT_MS";

std::chrono::milliseconds reboot_wait() {
  const model::timing::EnvMillis env = model::timing::env_millis(kRebootWaitVariable, 0, 9'999);
  if (env.state != model::timing::EnvMillis::State::Set) return kRebootWait;
  QLOG_WARN("{} is set: waiting {} ms after a reboot step", kRebootWaitVariable, env.value.count());
  return env.value;
}

// The store's work runs on the blocking pool: a store that waits for a connection must not hold
// the event loop.
core::Task<void> store_progress(std::string task_id, std::optional<std::string> step_id,
                                std::string body) {
  // A record that cannot be stored is logged by the store; the run goes on.
  co_await core::run_blocking(&store::db::task_life::store_progress, std::move(task_id),
                              std::move(step_id), std::move(body));
}

PackageRunResult failure_of(const std::string& task_id, std::string body) {
  ResultList failed;
  failed.emplace_back(ProgressEvent::create(task_id, std::move(body), std::nullopt, std::nullopt));
  return core::fail(std::move(failed));
}

PackageRunResult install_result(const std::string& task_id, model::results::Outcome outcome) {
  ResultList done;
  done.emplace_back(
      InstallResult::create(task_id, std::move(outcome), store::db::tasks_db::get_pending_sync()));
  return done;
}

bool is_success_code(const model::package::PackageStep& step, std::optional<std::int32_t> code) {
  if (!code) return false;
  for (const auto c : step.success_codes) {
    if (c == *code) return true;
  }
  return false;
}

// The groups above a node, innermost first: a list through the walk's own frames, which outlive
// the walks below them. The root's entry has no `up`.
struct Ancestry {
  const model::package::PackageStep* group;
  const Ancestry* up;
};

// What a step's outcome does to the rest of the package.
enum class Reach {
  GoesOn,     // the walk carries on (a failure, if any, absorbed by an error mode)
  EndsOk,     // the package ends in success: a stop at a condition, or StopAsSuccess at the top
  EndsFailed  // the failure stops every level up to the top
};

struct FailureReach {
  std::vector<TaskResult> records;  // "Step '...' failed, error mode is set to ..." per level
  Reach reach = Reach::GoesOn;
};

// Follows a failed step's error mode up through its groups, innermost first, as the walk's
// answer will: one record per level that the failure reaches.
FailureReach failure_reach(const std::string& task_id, const model::package::PackageStep& step,
                           const Ancestry* parent) {
  FailureReach out;
  const model::package::PackageStep* failed = &step;
  for (const Ancestry* level = parent; level != nullptr; level = level->up) {
    const std::string_view mode = model::package::error_mode_name(failed->error_mode);
    out.records.emplace_back(ProgressEvent::create(
        task_id, fmt::format("Step '{}' failed, error mode is set to {}", failed->title, mode),
        failed->id, std::nullopt));
    const bool top = level->up == nullptr;
    switch (failed->error_mode) {
      case model::package::ErrorMode::Continue:
        return out;
      case model::package::ErrorMode::StopAsSuccess:
        out.reach = top ? Reach::EndsOk : Reach::GoesOn;
        return out;
      case model::package::ErrorMode::StopAsError:
        failed = level->group;
        break;
    }
  }
  out.reach = Reach::EndsFailed;
  return out;
}

// Stores what the step left (its mark, its records and the walk's records about it) and, when
// it ends the package, the task's end, all in one transaction: a process killed at any instant
// then either runs the step again or finds its outcome, so a failed step is never skipped on the
// way to a success. `failure_list` is what the package answers when the step fails it.
void store_step(const std::string& task_id, const model::package::PackageStep& step,
                const std::vector<TaskResult>& records, Reach reach,
                const std::vector<TaskResult>& failure_list) {
  std::optional<store::db::task_life::TaskEnd> end;
  if (reach == Reach::EndsFailed) {
    ResultList report;
    report.emplace_back(model::package::failed_run_report(task_id, failure_list,
                                                          store::db::tasks_db::get_pending_sync()));
    end.emplace(store::db::task_life::TaskEnd{std::move(report), TaskStatus::Failed});
  } else if (reach == Reach::EndsOk) {
    ResultList done;
    done.emplace_back(InstallResult::create(task_id, model::results::Outcome::success(),
                                            store::db::tasks_db::get_pending_sync()));
    end.emplace(store::db::task_life::TaskEnd{std::move(done), TaskStatus::Done});
  }
  auto stored = store::db::task_life::record_step(task_id, step.id, records, end);
  if (!stored) {
    QLOG_ERROR("Unable to store the outcome of step {} of task {}: {}", step.id, task_id,
               stored.error().display());
  }
}

// `store_step` on the blocking pool.
core::Task<void> store_step_off_loop(std::string task_id, const model::package::PackageStep& step,
                                     std::vector<TaskResult> records, Reach reach,
                                     std::vector<TaskResult> failure_list) {
  auto store = [&] { store_step(task_id, step, records, reach, failure_list); };
  co_await core::run_blocking(std::move(store));
}

// Runs one step that the walk reached and has not run before; `parent` holds the groups above.
core::Task<std::optional<StepsStop>> run_step(const model::package::PackageStep& step,
                                              const Ancestry* parent,
                                              store::db::SettingsView settings,
                                              net::HttpClient download_client, std::string task_id,
                                              std::uint32_t time_limit_ms) {
  QLOG_INFO("[Package::run] Executing step {} ({})", step.id, task_id);
  co_await store_progress(task_id, step.id, fmt::format("Executing step: {}", step.title));

  const bool reboot = step.step_type.kind() == model::package::StepType::Kind::Reboot;
  if (reboot) {
    // If the restart wins, the next start resumes after this step.
    auto mark = [&task_id, &step] {
      store::db::tasks_db::set_last_step(task_id, step.id);
      auto updated = store::db::task_life::restarting(task_id);
      if (!updated)
        QLOG_ERROR("Unable to update status to Restarting: {}", updated.error().message());
    };
    co_await core::run_blocking(std::move(mark));
  }

  StepRun run = co_await execute(task_id, step, settings, download_client, time_limit_ms);

  if (run.conditions_failed) {
    const bool stop = step.stop_on_condition_failure.value_or(false);
    const Reach reach = stop ? Reach::EndsOk : Reach::GoesOn;
    co_await store_step_off_loop(task_id, step, run.results, reach, ResultList());
    if (!stop) co_return std::nullopt;
    QLOG_INFO("[Package::run] Condition failed for step {} ({})", step.id, task_id);
    co_return StepsStop{std::move(run.results), true};
  }

  if (is_success_code(step, run.exit_code)) {
    QLOG_INFO("[Package::run] Step '{}' executed successfully", step.id);
    run.results.emplace_back(
        ProgressEvent::create(task_id, fmt::format("Step '{}' executed successfully", step.title),
                              step.id, run.exit_code));
    co_await store_step_off_loop(task_id, step, run.results, Reach::GoesOn, ResultList());
    if (reboot) {
      QLOG_INFO("[Package::run] Rebooting ({})", task_id);
      core::Status requested = co_await platform::request_reboot();
      if (!requested) QLOG_ERROR("Unable to request a restart: {}", requested.error().display());
      co_await core::sleep(reboot_wait());
    }
    co_return std::nullopt;
  }

  FailureReach reach = failure_reach(task_id, step, parent);
  ResultList records = run.results;
  for (auto& record : reach.records) records.push_back(std::move(record));
  co_await store_step_off_loop(task_id, step, std::move(records), reach.reach, run.results);
  co_return StepsStop{std::move(run.results), false};
}

// The walk of `node`, below the groups `parent`.
core::Task<std::optional<StepsStop>> walk(const model::package::StepNode& node,
                                          const Ancestry* parent, store::db::SettingsView settings,
                                          net::HttpClient download_client, std::string task_id,
                                          std::uint32_t time_limit_ms) {
  // Read out of the package's steps for as long as the walk is at this node.
  const model::package::PackageStep step = node.step();

  if (!node.children.empty()) {
    if (!node.skip && !step.id.empty()) {
      QLOG_INFO("[Package::run] Executing steps nested in {} ({})", step.id, task_id);
      co_await store_progress(task_id, step.id,
                              fmt::format("Executing steps nested in: {}", step.title));
    }
    const Ancestry here{&step, parent};
    for (const auto& child : node.children) {
      std::optional<StepsStop> stop =
          co_await walk(child, &here, settings, download_client, task_id, time_limit_ms);
      if (!stop) continue;
      if (stop->condition_stop) co_return stop;
      // The step that failed has stored this level's record together with its own.
      const model::package::PackageStep failed = child.step();
      QLOG_INFO("[Package::run] Step '{}' failed, error mode is set to {}", failed.title,
                model::package::error_mode_name(failed.error_mode));
      switch (failed.error_mode) {
        case model::package::ErrorMode::Continue:
          continue;
        case model::package::ErrorMode::StopAsSuccess:
          co_return std::nullopt;
        case model::package::ErrorMode::StopAsError:
          co_return stop;
      }
    }
    co_return std::nullopt;
  }

  if (step.step_type.kind() == model::package::StepType::Kind::Nested) {
    QLOG_INFO("'{}' is a nested step with no children, skipping", step.id);
    co_await store_progress(task_id, step.id, fmt::format("Skipping step: {}", step.title));
    co_return std::nullopt;
  }

  if (node.skip) {
    QLOG_TRACE("'{}' previously executed, skipping", step.id);
    co_return std::nullopt;
  }

  std::optional<StepsStop> stop =
      co_await run_step(step, parent, std::move(settings), std::move(download_client),
                        std::move(task_id), time_limit_ms);
  co_return stop;
}

}  // namespace

core::Task<std::optional<StepsStop>> execute_steps(const model::package::StepNode& node,
                                                   store::db::SettingsView settings,
                                                   net::HttpClient download_client,
                                                   std::string task_id,
                                                   std::uint32_t time_limit_ms) {
  std::optional<StepsStop> stop =
      co_await walk(node, nullptr, std::move(settings), std::move(download_client),
                    std::move(task_id), time_limit_ms);
  co_return stop;
}

core::Task<PackageRunResult> run(model::package::Package package, store::db::SettingsView settings,
                                 net::HttpClient download_client, std::string task_id,
                                 std::uint32_t time_limit_ms) {
  QLOG_INFO("[Package::run] Running package ({})", task_id);
  if (package.steps.empty()) {
    co_return failure_of(task_id, fmt::format("No steps included for install: {}", package.name));
  }

  std::optional<model::package::PackageCondition> conditions = package.conditions;
  ScriptRunner runner;  // the PowerShell runner
  ConditionCheck check = co_await check_conditions(std::move(conditions), std::move(runner));
  if (check.failed_with_tests()) {
    const std::string failed = fmt::format("{}", fmt::join(*check.failed, ", "));
    QLOG_INFO("[Package::run] Conditions failed for '{}', failures: {}", task_id, failed);
    std::vector<std::string> errors;
    errors.push_back(fmt::format("Skipping package due to failed conditions: {}", failed));
    model::results::Outcome outcome = model::results::Outcome::errors(std::move(errors));
    co_return co_await core::run_blocking(&install_result, task_id, std::move(outcome));
  }

  QLOG_INFO("[Package::run] Starting to execute ({})", task_id);
  co_await store_progress(task_id, std::nullopt,
                          fmt::format("Starting to execute: {}", package.name));

  // The folder may exist already (a resumed task). A download location or task folder that is
  // not the agent's to work in ends the package here, before anything is made there.
  {
    std::filesystem::path location = settings.get(store::db::setting::download_location);
    auto opened = co_await open_task_download_folder(task_id, std::move(location));
    if (!opened) co_return failure_of(task_id, opened.error().display());
  }
  QLOG_INFO("[Package::run] Download directory created ({})", task_id);

  const std::optional<std::string> last =
      co_await core::run_blocking(&store::db::tasks_db::get_last_step, task_id);
  auto lookup = [&last](const std::string&) { return last; };
  auto tree = model::package::Package::build_steps_tree(package.steps, task_id, lookup);
  if (tree && last && !model::package::Package::contains_step(*tree, *last)) {
    // Resuming after a step the package does not have would skip every step and report a
    // success for an install that never ran.
    tree = core::fail(fmt::format("Last executed step '{}' is not a step of the package", *last));
  }
  if (!tree) {
    QLOG_ERROR("Failed to build tree for task '{}': {}", task_id, tree.error().display());
    co_return failure_of(task_id,
                         fmt::format("Package can't be executed: {}", tree.error().display()));
  }
  QLOG_DEBUG("Steps tree for task '{}':\n{}", task_id, tree->to_string());

  std::optional<StepsStop> stop =
      co_await execute_steps(*tree, settings, download_client, task_id, time_limit_ms);
  if (stop && !stop->condition_stop) co_return core::fail(std::move(stop->results));

  QLOG_INFO("[Package::run] Success ({})", task_id);
  model::results::Outcome success = model::results::Outcome::success();
  co_return co_await core::run_blocking(&install_result, task_id, std::move(success));
}

}  // namespace quarn::execution::install
