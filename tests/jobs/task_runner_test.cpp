// Running one task against the real store: what each kind stores (results, final status,
// telemetry), the failure report, the time limits, and the agent's own uninstall and upgrade
// through the msiexec stand-in. Commands run through the powershell.exe stand-in; an install
// package runs through a scripted package runner (the seam where the package runner plugs in).

#include "jobs/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"
#include "support/platform/fake_process_runner.h"
#include "support/store/temp_database.h"
#include "system/files/file_system.h"

namespace quarn::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using execution::command::ResultList;
using execution::command::RunResult;
using model::CancelTask;
using model::Command;
using model::DefaultShell;
using model::EnumTask;
using model::Install;
using model::SelfDestruct;
using model::Upgrade;
using model::results::ProgressEvent;
using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::kMsiexecProgram;
using quarn::testing::kPowerShellProgram;
using quarn::testing::ReceivedRequest;
using quarn::testing::Standins;
using quarn::testing::TempDatabase;
using quarn::testing::TempDir;
using quarn::testing::TestHttpServer;

Task make_task(const std::string& id, EnumTask kind) {
  Task t;
  t.id = id;
  t.kind = std::move(kind);
  return t;
}
// Builds a Command task that runs the script through the default shell; the WindowsExitCodes test
// shows the default "Get-Date" reaching the process as stdin "Get-Date\n".
Task command_task(const std::string& id, const std::string& script = "Get-Date") {
  return make_task(id, Command{DefaultShell{script}});
}
// The package timeout is in minutes, and the runner receives it in milliseconds: the default 60
// becomes 60 × 60,000 = 3,600,000 ms, and 0 becomes a zero limit.
Task install_task(const std::string& id, std::uint64_t timeout_minutes = 60) {
  model::package::Package p;
  p.name = "Firefox";
  p.timeout = timeout_minutes;
  return make_task(id, Install{p});
}

// Gives nullopt both when the key is absent and when it holds JSON null, so the tests need not
// care which form the runner writes; a present non-string value would throw from get.
std::optional<std::string> text_of(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::string>();
}

// Turns (body, step) pairs into ProgressEvent results for one task, in the given order, with the
// last field of each event left empty; the install tests use the list as the failure payload of a
// package run.
ResultList progress_list(const std::string& id,
                         std::vector<std::pair<std::string, std::optional<std::string>>> events) {
  ResultList out;
  for (auto& [body, step] : events)
    out.emplace_back(ProgressEvent::create(id, body, step, std::nullopt));
  return out;
}

// The asset hash an Upgrade carries: lowercase-or-not hex of the SHA-256 digest, produced by the
// same helpers for both the served bytes and deliberately wrong bytes.
std::string sha256_hex(const std::string& data) {
  return core::crypto::hex_encode(core::crypto::sha256(data));
}

// Each test gets a fresh database, temp folder, Standins answers, captured log and runtime, so
// task ids only need to be unique within one test.
class TaskRunnerTest : public ::testing::Test {
 protected:
  TaskRunnerTest() {
    // The zero delay and zero pause keep the uninstall and upgrade paths from sleeping before they
    // call msiexec.
    options_.self_destruct_delay = 0s;
    options_.upgrade.updates_dir = dir_ / "Updates";
    options_.upgrade.pause_after_agent_install = 0s;
    // The package seam drops the settings and HTTP client it is given and keeps only name, id and
    // limit, which fake_package records.
    options_.run_package = [this](model::package::Package p, store::db::SettingsView,
                                  net::HttpClient, std::string id, std::uint32_t limit_ms) {
      return fake_package(std::move(p), std::move(id), limit_ms);
    };
  }

  // A task must be queued before run: status and attempts are read from the task_track row this
  // creates, and run_task updates that row.
  void queue(const Task& t) {
    ASSERT_TRUE(store::db::task_life::queue(t.id, t.is_async, t.kind.name()).ok());
  }
  // Runs with empty agent settings and the options_ as they are at this moment, so a test must
  // change options_ before calling run.
  void run(Task t) {
    runtime_.block_on(run_task(std::move(t), store::db::SettingsView(store::db::AgentSettings({})),
                               client_, options_));
  }

  // The stored results of a task, oldest first, as JSON.
  std::vector<json> stored(const std::string& id) const {
    // Reads each stored result of the task in insertion order (ROWID) and parses it as JSON; a row
    // whose body is NULL or not JSON would make this throw.
    std::vector<json> out;
    for (const auto& row : db_.query("SELECT result_body FROM notifications WHERE task_id = '" +
                                     id + "' ORDER BY ROWID")) {
      out.push_back(json::parse(*row[0]));
    }
    return out;
  }
  // "<no row>" means the task_track row is gone, as after an Upgrade; "<null>" means the row
  // exists with a NULL status.
  std::string status(const std::string& id) const {
    auto rows = db_.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  std::int64_t attempts(const std::string& id) const {
    return db_.query_int("SELECT attempts FROM task_track WHERE id = '" + id + "'");
  }
  // Only rows with metric 'Task' count, in insertion order; a NULL value is read as an empty
  // string.
  std::vector<std::string> task_metrics() const {
    std::vector<std::string> out;
    for (const auto& row :
         db_.query("SELECT value FROM telemetry WHERE metric = 'Task' ORDER BY ROWID")) {
      out.push_back(row[0].value_or(""));
    }
    return out;
  }

  // The call is recorded before any wait or throw, so a run dropped by its time limit or failing
  // at once still shows exactly one call with the limit it was given.
  core::Task<RunResult> fake_package(model::package::Package p, std::string id,
                                     std::uint32_t limit_ms) {
    package_calls_.push_back({p.name, id, limit_ms});
    // A zero package_delay_ skips the sleep entirely; a positive one lets the time-limit tests
    // outlast the limit.
    if (package_delay_ > 0s) co_await core::sleep(package_delay_);
    if (package_throws_) throw std::runtime_error("steps tree exploded");
    co_return package_answer_;
  }

  struct PackageCall {
    std::string name, id;
    std::uint32_t limit_ms;
  };

  TempDatabase db_;
  TempDir dir_;
  Standins standins_;
  CaptureLogger log_;
  core::Runtime runtime_{2};
  // Destroyed before the runtime: its idle connections belong to the runtime's event loop.
  net::HttpClient client_ = *net::HttpClient::build(net::HttpClientConfig{});
  RunOptions options_;
  std::vector<PackageCall> package_calls_;
  // Zero by default, so most package runs answer at once.
  std::chrono::nanoseconds package_delay_ = 0s;
  bool package_throws_ = false;
  // The default answer is an empty success list, which stores no results at all.
  RunResult package_answer_ = ResultList{};
};

// ---- Command ----

TEST_F(TaskRunnerTest, CommandStoresProgressThenItsResultAndEndsDone) {
  // A nullopt result or error stands for a field that is absent or null; status nullopt would mean
  // statusCode must be absent or null.
  struct Case {
    const char* name;
    quarn::testing::StandinAnswer answer;
    std::optional<std::string> result, error;
    std::optional<std::int32_t> status;
  };
  const Case cases[] = {
      {"prints one word", {.stdout_bytes = "hello\r\n"}, "hello\r\n", std::nullopt, 0},
      {"exit 1 with stderr", {.stderr_bytes = "denied", .exit_code = 1}, std::nullopt, "denied", 1},
      {"nothing written", {}, std::nullopt, std::nullopt, 0},
  };
  // Each case gets its own id because all three runs share one database and their stored rows must
  // not mix.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cmd-" + std::to_string(n++);
    // The answer is replaced per case, before the task is queued and run.
    standins_.answer(kPowerShellProgram, c.answer);
    Task t = command_task(id);
    queue(t);
    run(t);

    auto results = stored(id);
    // Exactly two records: the "Starting to execute" progress event is stored before the
    // CommandResult.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["resultType"], "ProgressEvent");
    EXPECT_EQ(results[0]["body"], "Starting to execute: " + id);
    EXPECT_EQ(results[1]["resultType"], "CommandResult");
    EXPECT_EQ(results[1]["id"], id);
    const auto result = text_of(results[1], "result");
    const auto error = text_of(results[1], "error");
    // Comparing through value_or("") treats an empty output the same whether it is stored as "" or
    // left out.
    EXPECT_EQ(result.value_or(""), c.result.value_or(""));
    EXPECT_EQ(error.value_or(""), c.error.value_or(""));
    if (c.status) {
      EXPECT_EQ(results[1]["statusCode"], *c.status);
    } else {
      EXPECT_TRUE(!results[1].contains("statusCode") || results[1]["statusCode"].is_null());
    }
    EXPECT_EQ(status(id), "Done");
    // One attempt is counted by the InProgress update; FailedInProgressUpdateDoesNotStopTheRun
    // shows it stays 0 when that update fails.
    EXPECT_EQ(attempts(id), 1);
  }
  // One telemetry row per run: a non-zero exit code is still a successful run.
  auto metrics = task_metrics();
  ASSERT_EQ(metrics.size(), 3u);
  for (const auto& m : metrics) {
    SCOPED_TRACE(m);
    // rfind with position 0 returning 0 is a starts-with check: each metric begins with the
    // duration field.
    EXPECT_EQ(m.rfind("{\"duration_as_millis\":", 0), 0u);
    EXPECT_NE(m.find(",\"successful\":true,\"type\":\"command\"}"), std::string::npos);
  }
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Starting to execute: cmd-0"));
}

// A command that could not run to its end is reported by its own CommandResult, whose error
// text says why, with the task Failed.
TEST_F(TaskRunnerTest, CommandFailuresKeepTheirErrorTextAndEndFailed) {
  // A 200 ms limit against a 30-second answer: the limit expires first, and the error text quotes
  // the limit as set.
  options_.command_limit = 200ms;
  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  Task slow = command_task("slow");
  queue(slow);
  run(slow);
  auto results = stored("slow");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["body"], "Starting to execute: slow");
  EXPECT_EQ(results[1]["resultType"], "CommandResult");
  EXPECT_EQ(text_of(results[1], "error"),
            std::optional<std::string>("Timeout: took longer than 200ms"));
  EXPECT_EQ(status("slow"), "Failed");
  EXPECT_TRUE(log_.contains(logger::Level::Error, "Failed to run task 'slow'"));

  // An empty folder as PATH leaves nothing to find for the shell program; ScopedEnv puts PATH back
  // at the end of the block, before any later lookup.
  TempDir empty;
  {
    quarn::testing::ScopedEnv path("PATH", empty.path().string());
    Task missing = command_task("missing");
    queue(missing);
    run(missing);
  }
  results = stored("missing");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(text_of(results[1], "error"));
  EXPECT_EQ(text_of(results[1], "error")->rfind("Powershell call failed: ", 0), 0u);
  EXPECT_EQ(status("missing"), "Failed");

  auto metrics = task_metrics();
  // Both runs are counted, each as unsuccessful; with a fresh database these are the only two Task
  // rows.
  ASSERT_EQ(metrics.size(), 2u);
  for (const auto& m : metrics)
    EXPECT_NE(m.find("\"successful\":false,\"type\":\"command\""), std::string::npos) << m;
}

// Windows exit codes are 32-bit and travel as signed numbers; a Linux child cannot end with
// one, so the process runner is faked here.
TEST_F(TaskRunnerTest, WindowsExitCodesAreStoredAsSigned32BitStatusCodes) {
  // While this runner exists command runs go through it, which is why the Standins powershell
  // program sees no calls at the end.
  quarn::testing::FakeProcessRunner runner;
  struct Case {
    std::uint32_t code;
    std::int64_t stored;
  };
  // Codes of 2^31 and above come back as the value minus 2^32: 0xC0000005 is 3,221,225,477, minus
  // 4,294,967,296 gives -1,073,741,819; 0xFFFFFFFF gives -1; 3010 is below 2^31 and stays as it
  // is.
  const Case cases[] = {{3010, 3010}, {0xC0000005u, -1073741819}, {0xFFFFFFFFu, -1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string id = "code-" + std::to_string(n++);
    runner.answer({.exit_code = c.code, .stdout_bytes = "x"});
    Task t = command_task(id);
    queue(t);
    run(t);
    auto results = stored(id);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["statusCode"], c.stored);
    EXPECT_EQ(text_of(results[1], "result"), std::optional<std::string>("x"));
    EXPECT_EQ(status(id), "Done");
  }
  ASSERT_EQ(runner.calls().size(), std::size(cases));
  // The script goes to the process on stdin with a newline appended, not as a command-line
  // argument.
  EXPECT_EQ(runner.calls()[0].spec.stdin_bytes, std::optional<std::string>("Get-Date\n"));
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
}

// ---- Install ----

TEST_F(TaskRunnerTest, InstallSuccessListIsStoredAsIsWithDone) {
  // A success list from the package runner; the task runner stores it unchanged and adds nothing
  // of its own.
  ResultList ok;
  ok.emplace_back(
      model::results::InstallResult::create("pkg-1", model::results::Outcome::success(), false));
  package_answer_ = ok;
  Task t = install_task("pkg-1");
  queue(t);
  run(t);
  auto results = stored("pkg-1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["resultType"], "InstallResult");
  EXPECT_EQ(results[0]["result"], "success");
  EXPECT_EQ(status("pkg-1"), "Done");
  ASSERT_EQ(package_calls_.size(), 1u);
  EXPECT_EQ(package_calls_[0].name, "Firefox");
  EXPECT_EQ(package_calls_[0].id, "pkg-1");
  // The default 60-minute timeout: 60 × 60,000 = 3,600,000 ms.
  EXPECT_EQ(package_calls_[0].limit_ms, 3'600'000u);
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Package to be run: Firefox, id: pkg-1"));
  auto metrics = task_metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_NE(metrics[0].find("\"successful\":true,\"type\":\"install\"}"), std::string::npos);
}

TEST_F(TaskRunnerTest, FailureListBecomesOneInstallResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
    std::vector<std::string> errors;  // before "Failed to run task"
    std::optional<std::string> failed_step;
  };
  // Case one: the first two events share body and step and become one "A"; "B" follows; the last
  // "A" is kept because its neighbour differs, and its step s3 is the failed step. Case two: the
  // last event has no step, so failedStepId is null though an earlier event had s1. Case three:
  // only the closing line remains.
  const Case cases[] = {
      {"equal neighbours merge, equal texts apart stay",
       {{"A", "s1"}, {"A", "s1"}, {"B", "s2"}, {"A", "s3"}},
       {"A", "B", "A"},
       "s3"},
      {"the last event decides the step, even without one",
       {{"Downloading", "s1"}, {"Broken", std::nullopt}},
       {"Downloading", "Broken"},
       std::nullopt},
      {"no events at all", {}, {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fail-" + std::to_string(n++);
    package_answer_ = core::fail(progress_list(id, c.events));
    Task t = install_task(id);
    queue(t);
    run(t);
    auto results = stored(id);
    ASSERT_EQ(results.size(), 1u);  // the progress records themselves are not stored
    EXPECT_EQ(results[0]["resultType"], "InstallResult");
    std::vector<std::string> expected = c.errors;
    // The "Failed to run task" line is always appended last, after the errors drawn from the
    // events.
    expected.push_back("Failed to run task '" + id + "'");
    EXPECT_EQ(results[0]["result"]["errors"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(text_of(results[0], "failedStepId"), c.failed_step);
    EXPECT_EQ(results[0]["pendingSync"], false);  // the running task itself is not Queued
    EXPECT_EQ(status(id), "Failed");
  }
  EXPECT_NE(task_metrics().back().find("\"successful\":false,\"type\":\"install\""),
            std::string::npos);
}

TEST_F(TaskRunnerTest, PendingSyncTellsWhetherAnotherOrdinaryTaskWaits) {
  // The install fails so that an InstallResult carrying pendingSync is stored.
  package_answer_ = core::fail(progress_list("p", {{"oops", std::nullopt}}));
  // An ordinary task and an async task are queued ahead of the install; with the ordinary one
  // still waiting, pendingSync comes out true.
  queue(command_task("waiting"));
  Task async_task = command_task("async-waiting");
  async_task.is_async = true;
  queue(async_task);
  Task t = install_task("p");
  queue(t);
  run(t);
  auto results = stored("p");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["pendingSync"], true);
}

TEST_F(TaskRunnerTest, PackageTimeLimitDropsTheRunAndReportsTheTimeout) {
  // A timeout of 0 minutes is a zero limit: the run is abandoned at its first wait.
  package_delay_ = 30s;
  Task t = install_task("late", 0);
  queue(t);
  // Finishing well under 10 seconds shows the run did not sit through the 30-second delay.
  const auto before = std::chrono::steady_clock::now();
  run(t);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_EQ(package_calls_.size(), 1u);
  // 0 minutes reaches the runner as a 0 ms limit, not as "no limit".
  EXPECT_EQ(package_calls_[0].limit_ms, 0u);
  auto results = stored("late");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["errors"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"Timeout: task took longer than package limit.",
                                      "Failed to run task 'late'"}));
  // A timeout names no failed step, since no progress event decided one.
  EXPECT_EQ(text_of(results[0], "failedStepId"), std::nullopt);
  EXPECT_EQ(status("late"), "Failed");
  ASSERT_EQ(task_metrics().size(), 1u);
  EXPECT_NE(task_metrics()[0].find("\"successful\":false"), std::string::npos);
}

TEST_F(TaskRunnerTest, PackageLimitsSaturateInsteadOfWrapping) {
  struct Case {
    std::uint64_t minutes;
    std::chrono::nanoseconds timer;
    std::uint32_t ms;
  };
  // Worked numbers: 71,582 × 60,000 = 4,294,920,000 ms, still below 4,294,967,295 (2^32 − 1);
  // 71,583 × 60,000 = 4,294,980,000 ms is above it and is clamped. The timer keeps exact minutes
  // until the count no longer fits in nanoseconds, as with 2^60 minutes, and then takes the
  // largest duration.
  const Case cases[] = {
      {0, 0ns, 0},
      {60, 60min, 3'600'000},
      {71'582, 71'582min, 4'294'920'000u},
      // 71,583 minutes is 2^32 + 12,704 ms: the low 32 bits would be a 12.7-second limit.
      {71'583, 71'583min, 4'294'967'295u},
      {std::uint64_t{1} << 60, std::chrono::nanoseconds::max(), 4'294'967'295u},
      {UINT64_MAX, std::chrono::nanoseconds::max(), 4'294'967'295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    PackageLimit limit = package_limit(c.minutes);
    EXPECT_EQ(limit.timer, c.timer);
    EXPECT_EQ(limit.time_limit_ms, c.ms);
  }
}

TEST_F(TaskRunnerTest, PackageRunThatThrowsFailsAtOnceInsteadOfWaitingForItsLimit) {
  // The throw happens after the call is recorded; the exception message is kept after "Package run
  // failed: ".
  package_throws_ = true;
  Task t = install_task("thrown");
  queue(t);
  const auto before = std::chrono::steady_clock::now();
  run(t);
  // The failure arrives at once, not after the 60-minute limit the default task carries.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  auto results = stored("thrown");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["errors"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"Package run failed: steps tree exploded",
                                      "Failed to run task 'thrown'"}));
  EXPECT_EQ(status("thrown"), "Failed");
}

TEST_F(TaskRunnerTest, WithoutARunnerSeamTheAgentsPackageRunnerRunsThePackage) {
  // With no seam the agent's own package runner is used; the package from install_task has no
  // steps, so it fails and reports the package name.
  options_.run_package = nullptr;
  Task t = install_task("own-runner");  // a package without steps
  queue(t);
  run(t);
  auto results = stored("own-runner");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["errors"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"No steps included for install: Firefox",
                                      "Failed to run task 'own-runner'"}));
  EXPECT_EQ(status("own-runner"), "Failed");
}

// ---- run_task's own steps ----

TEST_F(TaskRunnerTest, FailedInProgressUpdateDoesNotStopTheRun) {
  // The trigger aborts only the update that sets InProgress; the later update to Done is allowed,
  // so just the one step fails.
  db_.exec(
      "CREATE TRIGGER no_progress BEFORE UPDATE OF status ON task_track "
      "WHEN NEW.status = 'InProgress' BEGIN SELECT RAISE(ABORT, 'status locked'); END");
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "ran"});
  Task t = command_task("locked");
  queue(t);
  run(t);
  EXPECT_TRUE(log_.contains(logger::Level::Error, "Unable to update status: "));
  EXPECT_EQ(status("locked"), "Done");
  // The attempt count stays 0 because it rises with the InProgress update that was refused, yet
  // the command still runs and stores both results.
  EXPECT_EQ(attempts("locked"), 0);
  ASSERT_EQ(stored("locked").size(), 2u);
}

TEST_F(TaskRunnerTest, CancelTaskIsNeverExecuted) {
  // The CancelTask names "other", which is queued as well; running the CancelTask itself must
  // touch neither.
  Task t = make_task("cancel-1", CancelTask{"other"});
  queue(t);
  queue(command_task("other"));
  run(t);
  EXPECT_TRUE(stored("cancel-1").empty());
  EXPECT_TRUE(stored("other").empty());
  EXPECT_EQ(status("cancel-1"), "Failed");
  // The target stays Queued: run_task refuses the CancelTask kind and marks only that task Failed,
  // with no results and no telemetry.
  EXPECT_EQ(status("other"), "Queued");
  EXPECT_TRUE(log_.contains(logger::Level::Error, "CancelTask may not run"));
  EXPECT_TRUE(task_metrics().empty());
}

// ---- SelfDestruct ----

TEST_F(TaskRunnerTest, SelfDestructWithoutGuidStartsNothing) {
  // A non-zero delay here makes no difference: without a GUID nothing is started, so no wait
  // follows.
  options_.self_destruct_delay = 50ms;
  Task t = make_task("sd-1", SelfDestruct{std::nullopt});
  queue(t);
  run(t);
  auto results = stored("sd-1");
  // The acknowledgement with status 0 is stored first, then the failure; the task still ends Done.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(text_of(results[0], "result"),
            std::optional<std::string>("SelfDestruct command received"));
  EXPECT_EQ(results[0]["statusCode"], 0);
  EXPECT_EQ(text_of(results[1], "error"),
            std::optional<std::string>(
                "SelfDestruct command failed: No GUID provided for uninstallation."));
  EXPECT_EQ(status("sd-1"), "Done");
  EXPECT_TRUE(standins_.calls(kMsiexecProgram).empty());
  EXPECT_TRUE(log_.contains(logger::Level::Warn, "Lumo agent uninstalling: sd-1"));
  EXPECT_TRUE(task_metrics().empty());
}

TEST_F(TaskRunnerTest, SelfDestructHandsTheProductCodeToMsiexecAsOneArgument) {
  // msiexec answers exit 97 with stderr, yet the stored result only reports that the command
  // returned, with status 0 and the task Done.
  standins_.answer(kMsiexecProgram, {.stderr_bytes = "unknown product", .exit_code = 97});
  // Shell characters in the code reach msiexec unchanged, as one argument: no shell in between.
  const std::string guid = "{1A2B3C4D-0000-0000-0000-000000000000}; touch pwned $(id)";
  Task t = make_task("sd-2", SelfDestruct{guid});
  queue(t);
  run(t);
  auto calls = standins_.calls(kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  // The product code is one element of the argument vector, between /X and the quiet and
  // no-restart flags.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/X", guid, "/qn", "/norestart"}));
  auto results = stored("sd-2");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(text_of(results[1], "result"),
            std::optional<std::string>(
                "Something went wrong, SelfDestruct command should not have returned"));
  EXPECT_EQ(results[1]["statusCode"], 0);
  EXPECT_EQ(status("sd-2"), "Done");
}

// ---- Upgrade ----

class UpgradeTaskTest : public TaskRunnerTest {
 protected:
  // The Upgrade points at the local server's installer path; version and hash are set per test.
  Task upgrade_task(const std::string& id, const std::string& version, const std::string& hash) {
    return make_task(id, Upgrade{version, hash, server_.url("/agent.msi")});
  }
  // The msiexec arguments expected for an install: the installer saved in the Updates folder,
  // quiet with no restart, and a verbose log written to install.log in that same folder.
  std::vector<std::string> install_args(const std::string& installer) const {
    const fs::path updates = dir_ / "Updates";
    return {"/i",   (updates / installer).string(),    "/quiet", "/qn", "/norestart",
            "/L*V", (updates / "install.log").string()};
  }

  const std::string msi_ = "agent installer bytes";
  // Any target other than /agent.msi gets a 404, so a download from the wrong path would fail the
  // run.
  TestHttpServer server_{[this](const ReceivedRequest& r) {
    if (r.target == "/agent.msi") return quarn::testing::http_reply(200, msi_);
    return quarn::testing::http_reply(404, "");
  }};
};

TEST_F(UpgradeTaskTest, NewerVersionIsInstalledThenReportedAsReturned) {
  // 5.12.0 is newer than 5.11.9, which OutcomesBecomeCommandResults treats as the agent's current
  // version, so this one is installed.
  Task t = upgrade_task("up-1", "5.12.0", sha256_hex(msi_));
  queue(t);
  run(t);
  auto calls = standins_.calls(kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, install_args("KIVLumoAgent-5.12.0.msi"));
  // The downloaded bytes are saved under a file name carrying the version, matching the installer
  // path handed to msiexec.
  EXPECT_EQ(quarn::testing::read_file(dir_ / "Updates" / "KIVLumoAgent-5.12.0.msi"), msi_);
  // The row went before the installer ran; the result is stored all the same.
  EXPECT_EQ(status("up-1"), "<no row>");
  auto results = stored("up-1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(
      text_of(results[0], "result"),
      std::optional<std::string>("Something went wrong, upgrade command should not have returned"));
  EXPECT_EQ(results[0]["statusCode"], 0);
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Lumo agent upgrading"));
  // Upgrades write no Task telemetry.
  EXPECT_TRUE(task_metrics().empty());

  // Within the hour a second Upgrade to the same version downloads and installs nothing.
  Task again = upgrade_task("up-2", "5.12.0", sha256_hex(msi_));
  queue(again);
  run(again);
  EXPECT_EQ(standins_.calls(kMsiexecProgram).size(), 1u);
  // One request in all: the second run neither downloads nor calls msiexec again.
  EXPECT_EQ(server_.requests().size(), 1u);
  results = stored("up-2");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(
      text_of(results[0], "result"),
      std::optional<std::string>("Something went wrong, upgrade command should not have returned"));
}

TEST_F(UpgradeTaskTest, OutcomesBecomeCommandResults) {
  struct Case {
    const char* name;
    std::string version, hash;
    std::optional<std::string> result;
    std::string error_prefix;  // empty: no error
  };
  // Same version, an older pre-release, and "5.12", which parses as 0.0.0 and so counts as older,
  // install nothing and still report the same returned result with no error; a wrong hash is
  // refused with an error and no result.
  const Case cases[] = {
      {"same version", "5.11.9", sha256_hex(msi_),
       "Something went wrong, upgrade command should not have returned", ""},
      {"older pre-release", "5.11.9-beta.1", sha256_hex(msi_),
       "Something went wrong, upgrade command should not have returned", ""},
      {"wrong hash: refused before msiexec", "5.13.0", sha256_hex("other bytes"), std::nullopt,
       "Upgrade command failed: 'KIVLumoAgent-5.13.0.msi': file does not match asset hash"},
      {"version that is no semantic version: 0.0.0", "5.12", sha256_hex(msi_),
       "Something went wrong, upgrade command should not have returned", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "up-" + std::to_string(n++);
    Task t = upgrade_task(id, c.version, c.hash);
    queue(t);
    run(t);
    auto results = stored(id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["resultType"], "CommandResult");
    EXPECT_EQ(text_of(results[0], "result").value_or(""), c.result.value_or(""));
    const std::string error = text_of(results[0], "error").value_or("");
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    }
    // The task_track row is removed in every case, whether or not anything was installed.
    EXPECT_EQ(status(id), "<no row>");
  }
  // msiexec is never called in any of the four cases.
  EXPECT_TRUE(standins_.calls(kMsiexecProgram).empty());
}

// ---- download folders ----

TEST(TaskDownloadFolderTest, OnlyPlainComponentsBecomeFolders) {
  const fs::path base = "/data/Downloads";
  struct Case {
    std::string id;
    bool usable;
  };
  // Only a single plain path component is accepted. Empty, ".", "..", either kind of slash, an
  // embedded NUL and control characters (newline, tab, DEL) are refused, while "..." is an
  // ordinary name.
  const Case cases[] = {
      {"task-123", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto folder = task_download_folder(base, c.id);
    EXPECT_EQ(folder.has_value(), c.usable);
    if (folder) {
      // An accepted folder always sits directly under the base.
      EXPECT_EQ(folder->parent_path(), base);
    }
  }
  // A trailing slash on the base adds no empty component to the result.
  EXPECT_EQ(task_download_folder("/data/Downloads/", "t1"), fs::path("/data/Downloads/t1"));
}

class DeleteDownloadsTest : public ::testing::Test {
 protected:
  // A keep duration holds the folder back; nullopt removes it now.
  void remove(const Task& t, std::optional<std::chrono::seconds> keep) {
    runtime_.block_on(delete_task_downloads(t, keep, downloads_));
  }
  // A task folder as the agent makes it (marked as its own), with one downloaded file.
  fs::path make_folder(const std::string& name) {
    // create_step_folder is the agent's own way of making the folder, which is what later lets
    // deletion recognise it.
    EXPECT_TRUE(runtime_.block_on(system::files::create_step_folder(downloads_ / name / "step-1")));
    quarn::testing::write_file(downloads_ / name / "step-1" / "setup.exe", "x");
    return downloads_ / name;
  }

  TempDir dir_;
  fs::path downloads_ = dir_ / "Downloads";
  CaptureLogger log_;
  core::Runtime runtime_{2};
};

TEST_F(DeleteDownloadsTest, InstallFolderGoesUnlessDownloadsAreKept) {
  const fs::path folder = make_folder("pkg-1");
  // With 60 s of keep time the folder survives; without it, it goes.
  remove(install_task("pkg-1"), 60s);
  EXPECT_TRUE(fs::exists(folder));
  remove(install_task("pkg-1"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
  // Only the task's folder is removed, never the download location itself.
  EXPECT_TRUE(fs::exists(downloads_));
  // An absent folder is no error.
  remove(install_task("pkg-1"), std::nullopt);
  EXPECT_FALSE(log_.contains(logger::Level::Error, "Failed to remove installation media"));
}

TEST_F(DeleteDownloadsTest, AFolderTheAgentDidNotMakeStaysThoughItBearsTheTasksName) {
  // Made with plain create_directories, this folder lacks the agent's mark, so deletion leaves it
  // and logs at debug level.
  fs::create_directories(downloads_ / "pkg-2" / "data");
  quarn::testing::write_file(downloads_ / "pkg-2" / "data" / "keep.txt", "x");
  remove(install_task("pkg-2"), std::nullopt);
  EXPECT_TRUE(fs::exists(downloads_ / "pkg-2" / "data" / "keep.txt"));
  EXPECT_TRUE(log_.contains(logger::Level::Debug, "not a task download folder of this agent"));
}

TEST_F(DeleteDownloadsTest, OtherKindsAndUnsafeIdsTouchNothing) {
  const fs::path folder = make_folder("cmd-1");
  // A command task never has its downloads removed, even when a marked folder bears its id.
  remove(command_task("cmd-1"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder));

  // ".." would name the data folder itself; "." the download location.
  const fs::path sibling = dir_ / "KIVLumoAgent.db";
  quarn::testing::write_file(sibling, "db");
  // Each of the four ids is refused before anything is touched, one log line apiece, so the count
  // is exactly 4.
  for (const char* id : {"..", ".", "../KIVLumoAgent.db", "pkg/../.."}) {
    SCOPED_TRACE(id);
    remove(install_task(id), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(downloads_));
  EXPECT_EQ(log_.count("is not a plain folder name"), 4u);
}

}  // namespace
}  // namespace quarn::jobs
