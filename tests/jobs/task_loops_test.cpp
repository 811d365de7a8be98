// The two task runner loops, running on a real runtime against the real store, the local test
// backend (task bodies fetched with a signed request and a verified answer) and the
// powershell.exe stand-in: where bodies come from, the give-up rule, one ordinary task at a time,
// batches of asynchronous tasks, cancellation, and the download folders after a run.

#include "jobs/task_loops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "client/tasks_cache.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/client/backend_device.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/platform/fake_process_runner.h"
#include "system/files/file_system.h"

namespace quarn::threads::task_jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::task_model::Task;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::kPowerShellProgram;
using quarn::testing::Standins;
using quarn::testing::TestBackend;
using quarn::testing::wait_until;

Task command_task(const std::string& id, bool is_async = false,
                  const std::string& script = "Get-Date") {
  Task t;
  t.id = id;
  t.is_async = is_async;
  t.kind = quarn::task_model::Command{quarn::task_model::DefaultShell{script}};
  return t;
}
Task install_task(const std::string& id, bool is_async = false) {
  Task t;
  t.id = id;
  t.is_async = is_async;
  install::Package p;
  p.name = "Firefox";
  t.kind = quarn::task_model::Install{p};
  return t;
}

class RunnerLoopTest : public quarn::testing::SharedBackendTest {
 protected:
  // A download folder as the agent makes it: private and marked as its own.
  void make_task_folder(const fs::path& folder) {
    ASSERT_TRUE(runtime_->block_on(file_system::create_task_folder(folder)));
  }
  void SetUp() override {
    backend().reset();
    tasks_cache::testing::clear();
    device_.emplace(backend(), "dvc_tasks0123456789abcdef012345678");
    device_->set("download_location", downloads_.string());
    options_.period = 20ms;
    runtime_.emplace(4);
    download_client_.emplace(*net::HttpClient::build(net::HttpClientConfig{}));
    cancel_tx_.emplace(runtime_->executor(), 64);
  }
  void TearDown() override {
    // The clients' idle connections belong to the runtime's event loop: the last references go
    // with the loops' frames while the runtime drops them, never after it.
    client_.reset();
    download_client_.reset();
    runtime_.reset();
    cancel_tx_.reset();
    tasks_cache::testing::clear();
    device_.reset();
  }

  // The backend client the loops get, built from the settings now stored.
  std::shared_ptr<dorvale_client::DorvaleClient> client() {
    if (!client_) client_ = dorvale_client::DorvaleClient::create();
    return client_;
  }

  // A task as the socket-message handler stores it: the Queued row, then the cached body.
  void receive(const Task& t) { ASSERT_TRUE(tasks_cache::insert(t).ok()); }
  // A queued row whose body is not cached (as after a restart); the backend knows the body.
  void queue_uncached(const Task& t) {
    ASSERT_TRUE(db::task_life::queue(t.id, t.is_async, t.kind.name()).ok());
    backend().add_task(json::parse(t.serialize()));
  }

  void start_sync_loop() {
    rt::spawn(runtime_->executor(), "sync_tasks_runner_loop",
              sync_tasks_runner_loop(client(), *download_client_, *cancel_tx_, options_));
  }
  void start_async_loop() {
    rt::spawn(runtime_->executor(), "async_tasks_runner_loop",
              async_tasks_runner_loop(client(), *download_client_, *cancel_tx_, options_));
  }

  std::string status(const std::string& id) const {
    auto rows = device_->db().query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  bool wait_status(const std::string& id, const std::string& wanted,
                   std::chrono::milliseconds timeout = 10s) const {
    return wait_until([&] { return status(id) == wanted; }, timeout);
  }
  std::vector<json> stored(const std::string& id) const {
    std::vector<json> out;
    for (const auto& row : device_->db().query(
             "SELECT result_body FROM notifications WHERE task_id = '" + id + "' ORDER BY ROWID")) {
      out.push_back(json::parse(*row[0]));
    }
    return out;
  }
  std::size_t task_fetches() { return backend().requests("tasks").size(); }
  // The pids of the PowerShell stand-ins started so far (a call is listed before its pid is).
  std::vector<int> started_pids() const {
    std::vector<int> out;
    for (const auto& c : standins_.calls(kPowerShellProgram)) {
      if (c.pid > 0) out.push_back(c.pid);
    }
    return out;
  }

  quarn::testing::TempDir dir_;
  fs::path downloads_ = dir_ / "Downloads";
  Standins standins_;
  CaptureLogger log_;
  std::optional<BackendDevice> device_;
  std::shared_ptr<dorvale_client::DorvaleClient> client_;
  std::optional<net::HttpClient> download_client_;
  RunnerOptions options_;
  std::optional<rt::Runtime> runtime_;
  std::optional<rt::BroadcastSender<std::string>> cancel_tx_;
};

// ---- the ordinary loop ----

TEST_F(RunnerLoopTest, CachedBodyRunsWithoutAskingTheBackend) {
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "done\r\n"});
  receive(command_task("t-cached"));
  start_sync_loop();
  ASSERT_TRUE(wait_status("t-cached", "Done"));
  EXPECT_EQ(task_fetches(), 0u);
  EXPECT_FALSE(tasks_cache::testing::is_cached("t-cached"));
  ASSERT_TRUE(wait_until([&] { return log_.contains("Downloads deleted (t-cached)"); }));
  // The three lines of one run, in order.
  std::vector<std::string> lines;
  for (const auto& r : log_.records()) {
    if (r.message.rfind("[sync_tasks_runner_loop]", 0) == 0) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[sync_tasks_runner_loop] Executing task (t-cached)",
                       "[sync_tasks_runner_loop] Task executed, deleting downloads (t-cached)",
                       "[sync_tasks_runner_loop] Downloads deleted (t-cached)"}));
}

TEST_F(RunnerLoopTest, MissingBodyIsFetchedWithAVerifiedRequestAndRun) {
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "fetched\r\n"});
  queue_uncached(command_task("t-fetched", false, "Write-Output fetched"));
  start_sync_loop();
  ASSERT_TRUE(wait_status("t-fetched", "Done"));
  auto fetches = backend().requests("tasks");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["signature"]["valid"], true) << fetches[0].dump();
  EXPECT_EQ(tasks_cache::testing::fetch_attempts("t-fetched"), std::nullopt);
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_bytes.rfind("Write-Output fetched", 0), 0u);
  auto results = stored("t-fetched");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["result"], "fetched\r\n");
}

TEST_F(RunnerLoopTest, BadSignatureOnTheFetchGivesTheTaskUpAtOnce) {
  backend().set_default("tasks", {{"sign", "bad"}});
  queue_uncached(command_task("t-forged"));
  start_sync_loop();
  ASSERT_TRUE(wait_status("t-forged", "SignatureIssue"));
  auto results = stored("t-forged");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["errors"],
            json::array({"Cryptographic signature verification failed"}));
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
  EXPECT_EQ(task_fetches(), 1u);
}

TEST_F(RunnerLoopTest, GivenUpRowsDoNotHoldUpTheQueue) {
  receive(install_task("t-worn"));
  device_->db().exec("UPDATE task_track SET attempts = 3 WHERE id = 't-worn'");
  receive(command_task("t-next"));
  start_sync_loop();
  ASSERT_TRUE(wait_status("t-next", "Done"));
  EXPECT_EQ(status("t-worn"), "Failed");
  auto results = stored("t-worn");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"]["errors"], json::array({"Retried unsuccessfully too many times"}));
  EXPECT_FALSE(log_.contains("Executing task (t-worn)"));
}

TEST_F(RunnerLoopTest, OrdinaryTasksRunOneAtATimeInQueueOrder) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 0.3});
  for (const char* id : {"s1", "s2", "s3"}) receive(command_task(id));
  start_sync_loop();
  ASSERT_TRUE(wait_status("s3", "Done"));
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 3u);
  // Each run started only after the previous one had finished.
  std::vector<std::string> executing;
  for (const auto& r : log_.records()) {
    if (r.message.find("Executing task (") != std::string::npos) executing.push_back(r.message);
  }
  EXPECT_EQ(executing, (std::vector<std::string>{"[sync_tasks_runner_loop] Executing task (s1)",
                                                 "[sync_tasks_runner_loop] Executing task (s2)",
                                                 "[sync_tasks_runner_loop] Executing task (s3)"}));
  for (const auto& c : calls) EXPECT_TRUE(c.done);
}

// The cancel handling of the socket-message handler, as it leaves the store before it sends the
// id: the target's failure result with status Failed, and its body out of the cache.
void cancel_handling(rt::BroadcastSender<std::string>& tx, const std::string& target) {
  std::vector<command::TaskResult> cancelled;
  cancelled.emplace_back(command::InstallResult::create(
      target, command::Outcome::errors({"Operation was manually cancelled"}), false));
  ASSERT_TRUE(db::task_life::finish(cancelled, target, db::tasks_db::TaskStatus::Failed).ok());
  tasks_cache::remove(target);
  tx.send(target);
}

// A cancel that comes while the loops fetch the body: the task does not run, and the cancel's
// status and result stay (a sync and an async task, each loop its own).
TEST_F(RunnerLoopTest, ATaskCancelledWhileItsBodyIsFetchedDoesNotRunAndKeepsTheCancelsResult) {
  // Shared with the loops, which outlive this body until TearDown drops the runtime.
  struct Cancelled {
    std::mutex mu;
    std::set<std::string> ids;
  };
  auto cancelled = std::make_shared<Cancelled>();
  const tasks_cache::FetchTasks real = tasks_cache::fetch_with(client());
  options_.fetch = [this, cancelled, real](std::vector<std::string> ids) {
    {
      std::lock_guard<std::mutex> lock(cancelled->mu);
      for (const auto& id : ids) {
        if (cancelled->ids.insert(id).second) cancel_handling(*cancel_tx_, id);
      }
    }
    return real(std::move(ids));
  };
  queue_uncached(command_task("t-cancel-sync", false, "Write-Output never"));
  queue_uncached(command_task("t-cancel-async", true, "Write-Output never"));
  start_sync_loop();
  start_async_loop();
  ASSERT_TRUE(wait_until([&] {
    return log_.contains("Task t-cancel-sync has already ended (cancelled); not running it") &&
           log_.contains("Task t-cancel-async has already ended (cancelled); not running it");
  }));
  // Waits until a run of either would have ended: the ordinary loop's pass is over, and the
  // asynchronous loop has run a later batch.
  ASSERT_TRUE(wait_until(
      [&] { return log_.contains("[sync_tasks_runner_loop] Downloads deleted (t-cancel-sync)"); }));
  receive(command_task("t-async-after", true));
  ASSERT_TRUE(wait_status("t-async-after", "Done"));
  for (const std::string id : {"t-cancel-sync", "t-cancel-async"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), "Failed");
    auto results = stored(id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["result"]["errors"], json::array({"Operation was manually cancelled"}));
  }
  for (const auto& c : standins_.calls(kPowerShellProgram)) {
    EXPECT_EQ(c.stdin_bytes.find("Write-Output never"), std::string::npos);
  }
  EXPECT_EQ(device_->db().query_int("SELECT attempts FROM task_track WHERE id = 't-cancel-sync'"),
            0);
  // The hook holds the client: only the loops' copies may go with the runtime (see TearDown).
  options_.fetch = nullptr;
}

TEST_F(RunnerLoopTest, CancelMessageKillsTheRunningCommandAndStoresNothingMore) {
  // An id of another task, sent while a run goes on, leaves that run alone: it ends by itself
  // with the command's output.
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "first", .delay_seconds = 0.5});
  receive(command_task("t-first"));
  start_sync_loop();
  ASSERT_TRUE(wait_until([&] { return started_pids().size() == 1; }));
  cancel_tx_->send("t-other");
  ASSERT_TRUE(wait_status("t-first", "Done"));
  EXPECT_FALSE(log_.contains("was canceled"));
  auto first = stored("t-first");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["result"], "first");
  ASSERT_TRUE(wait_until([&] { return log_.contains("Downloads deleted (t-first)"); }));

  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  receive(command_task("t-long"));
  ASSERT_TRUE(wait_until([&] { return started_pids().size() == 2; }));
  const int pid = started_pids()[1];
  EXPECT_EQ(status("t-long"), "InProgress");

  cancel_handling(*cancel_tx_, "t-long");
  ASSERT_TRUE(wait_until(
      [&] { return log_.contains("[sync_tasks_runner_loop] Task t-long was canceled"); }));
  EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_alive(pid); }));
  ASSERT_TRUE(wait_until([&] { return log_.contains("Downloads deleted (t-long)"); }));

  // The progress record of the start and the cancel handling's result: nothing from the run.
  auto results = stored("t-long");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["body"], "Starting to execute: t-long");
  EXPECT_EQ(results[1]["result"]["errors"], json::array({"Operation was manually cancelled"}));
  EXPECT_EQ(status("t-long"), "Failed");
  // The finished run's duration row alone.
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM telemetry WHERE metric = 'Task'"), 1);

  // The loop goes on with the next task.
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "next"});
  receive(command_task("t-after"));
  EXPECT_TRUE(wait_status("t-after", "Done"));
}

TEST_F(RunnerLoopTest, InstallDownloadFolderIsDeletedAfterTheRunUnlessKept) {
  make_task_folder(downloads_ / "t-pkg");
  fs::create_directories(downloads_ / "t-pkg" / "step-1");
  make_task_folder(downloads_ / "t-cmd");
  receive(install_task("t-pkg"));
  receive(command_task("t-cmd"));
  start_sync_loop();
  ASSERT_TRUE(wait_until([&] { return log_.contains("Downloads deleted (t-cmd)"); }));
  EXPECT_EQ(status("t-pkg"), "Failed");  // packages cannot run yet
  EXPECT_FALSE(fs::exists(downloads_ / "t-pkg"));
  EXPECT_TRUE(fs::exists(downloads_ / "t-cmd"));  // a Command never has its folder deleted
}

TEST_F(RunnerLoopTest, KeptDownloadsStayButTheLineIsStillWritten) {
  device_->set("keep_downloads_for_minutes", "30");
  make_task_folder(downloads_ / "t-kept");
  receive(install_task("t-kept"));
  start_sync_loop();
  ASSERT_TRUE(wait_until([&] { return log_.contains("Downloads deleted (t-kept)"); }));
  EXPECT_TRUE(fs::exists(downloads_ / "t-kept"));
}

TEST_F(RunnerLoopTest, AnExceptionEndsOnlyThePass) {
  std::atomic<int> calls{0};
  options_.fetch = [&calls](std::vector<std::string>)
      -> rt::Task<Result<std::vector<Task>, dorvale_client::DorvaleClientError>> {
    ++calls;
    throw std::runtime_error("fetch exploded");
  };
  ASSERT_TRUE(db::task_life::queue("t-boom", false, "Command").ok());
  start_sync_loop();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(log_.contains(log::Level::Error,
                            "Unexpected error in sync_tasks_runner_loop. Error: fetch exploded"));
  EXPECT_EQ(status("t-boom"), "Queued");
}

// The black-box seam can only shorten the Command limit.
TEST(RunnerOptionsTest, CommandLimitVariableOnlyShortensTheLimit) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds limit;
  };
  const Case cases[] = {
      {std::nullopt, 300s},
      {"700", 700ms},
      {"0", 0ms},
      {"299999", 299'999ms},
      {"300000", 300s},
      {"9999999", 300s},
      {"-5", 300s},
      {"12x", 300s},
      {"", 300s},
      {" 700", 300s},
      {"18446744073709551616", 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::optional<quarn::testing::ScopedEnv> env;
    if (c.value) env.emplace("KIV_COMMAND_TIME_LIMIT_MS", *c.value);
    EXPECT_EQ(default_runner_options().run.command_limit, c.limit);
  }
}

// ---- the asynchronous loop ----

TEST_F(RunnerLoopTest, ElevenAsyncTasksRunAsABatchOfTenAndOne) {
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "ok", .delay_seconds = 1});
  std::string first_ten;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "a" + std::to_string(i);
    receive(command_task(id, true));
    if (i < 10) first_ten += (i ? ", " : "") + id;
  }
  const auto before = std::chrono::steady_clock::now();
  start_async_loop();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(wait_status("a" + std::to_string(i), "Done"));
  // Ten one-second commands at once, and the eleventh while they still ran.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(log_.contains(
      log::Level::Info, "[sync_tasks_runner_loop] Concurrently executing: (" + first_ten + ")"));
  EXPECT_TRUE(
      log_.contains(log::Level::Info, "[sync_tasks_runner_loop] Concurrently executing: (a10)"));
  // Every task ran exactly once although the loop read the queue many times meanwhile.
  EXPECT_EQ(standins_.calls(kPowerShellProgram).size(), 11u);
  EXPECT_FALSE(log_.contains("Executing task ("));
}

TEST_F(RunnerLoopTest, AsyncBatchFetchesMissingBodiesAndCancelsOneMemberAlone) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 1.5});
  standins_.answer_when(kPowerShellProgram, "Start-Sleep 60", {.delay_seconds = 60});
  receive(command_task("b-cached", true));
  queue_uncached(command_task("b-slow", true, "Start-Sleep 60"));
  queue_uncached(install_task("b-pkg", true));
  make_task_folder(downloads_ / "b-pkg");
  start_async_loop();
  ASSERT_TRUE(wait_until([&] { return started_pids().size() == 2; }));
  ASSERT_EQ(task_fetches(), 1u);
  EXPECT_EQ(backend().requests("tasks")[0]["form"].size(), 2u);  // one request for both ids
  EXPECT_TRUE(
      log_.contains("[sync_tasks_runner_loop] Concurrently executing: (b-cached, b-slow, b-pkg)") ||
      log_.contains("[sync_tasks_runner_loop] Concurrently executing: (b-cached, b-pkg, b-slow)"));

  cancel_handling(*cancel_tx_, "b-slow");
  ASSERT_TRUE(wait_status("b-cached", "Done"));
  EXPECT_EQ(status("b-slow"), "Failed");
  for (const auto& call : standins_.calls(kPowerShellProgram)) {
    EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_alive(call.pid); }));
  }
  EXPECT_TRUE(wait_until([&] { return !fs::exists(downloads_ / "b-pkg"); }));
  EXPECT_EQ(stored("b-slow").size(), 2u);       // its start record and the cancel result
  EXPECT_FALSE(log_.contains("was canceled"));  // the batch form writes no line
}

// The asynchronous loop starts tasks only while fewer than kMostAsyncTasksAtOnce run: the others
// stay Queued (the oldest go first) and start as running ones end, each exactly once.
TEST_F(RunnerLoopTest, AsyncTasksBeyondTheBoundWaitQueuedUntilThereIsRoom) {
  constexpr std::size_t kMost = kMostAsyncTasksAtOnce;
  constexpr int kTasks = static_cast<int>(kMost) * 2 + 5;
  quarn::testing::FakeProcessRunner runner;
  runner.answer({.stdout_bytes = "ok\r\n", .takes = 2000ms});
  auto id_of = [](int i) { return fmt::format("q{:02}", i); };
  for (int i = 0; i < kTasks; ++i) receive(command_task(id_of(i), true, "Run-Item " + id_of(i)));
  start_async_loop();

  ASSERT_TRUE(wait_until([&] { return runner.running() == kMost; }));
  // Many passes later the loop has still taken no more: the oldest ran, the rest wait Queued with
  // their bodies still in the cache.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runner.running(), kMost);
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = id_of(i);
    if (static_cast<std::size_t>(i) < kMost) {
      EXPECT_EQ(status(id), "InProgress") << id;
    } else {
      EXPECT_EQ(status(id), "Queued") << id;
      EXPECT_TRUE(tasks_cache::testing::is_cached(id)) << id;
    }
  }

  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(wait_status(id_of(i), "Done", 30s)) << id_of(i);
  EXPECT_EQ(runner.most_at_once(), kMost);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kTasks));
  std::multiset<std::string> scripts;
  for (const auto& c : calls) scripts.insert(c.spec.stdin_bytes.value_or(""));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(scripts.count("Run-Item " + id_of(i) + "\n"), 1u) << id_of(i);
  }
  EXPECT_EQ(task_fetches(), 0u);
}

// A run whose InProgress cannot be stored (a locked store) goes on and still reads Queued: the
// loop's later passes pass over it instead of taking it again, and the tasks behind it run.
TEST_F(RunnerLoopTest, AnAsyncTaskWhoseStartCannotBeStoredRunsOnceAndDoesNotHoldUpTheQueue) {
  device_->db().exec(
      "CREATE TRIGGER no_progress BEFORE UPDATE OF status ON task_track "
      "WHEN NEW.status = 'InProgress' AND NEW.id = 'stuck' "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "ok"});
  standins_.answer_when(kPowerShellProgram, "Run-Long", {.stdout_bytes = "ok", .delay_seconds = 2});
  receive(command_task("stuck", true, "Run-Long"));
  start_async_loop();
  ASSERT_TRUE(wait_until([&] { return started_pids().size() == 1; }));
  // Passes go by while it runs, its row still Queued; tasks queued behind it run meanwhile.
  for (int i = 0; i < 3; ++i) receive(command_task("after-" + std::to_string(i), true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_status("after-" + std::to_string(i), "Done"));
  EXPECT_EQ(status("stuck"), "Queued");

  ASSERT_TRUE(wait_status("stuck", "Done"));
  std::size_t runs = 0;
  for (const auto& c : standins_.calls(kPowerShellProgram)) {
    if (c.stdin_bytes.find("Run-Long") != std::string::npos) ++runs;
  }
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(stored("stuck").size(), 2u);
  EXPECT_EQ(task_fetches(), 0u);
  EXPECT_FALSE(log_.contains("Task stuck not found"));
  EXPECT_TRUE(log_.contains(log::Level::Error, "Unable to update status: "));
}

}  // namespace
}  // namespace quarn::threads::task_jobs
