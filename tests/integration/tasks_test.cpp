// Task execution end to end: the agent binary in console mode against the local test backend,
// with the powershell.exe and msiexec stand-ins first on its PATH. Tasks are queued in the
// agent's store as after a restart (their bodies are then fetched from the backend with a
// signed request and a verified answer), and their results are read where they are at the
// moment: still in the notifications table, or already delivered to the backend.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "model/task_model.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kMsiexecProgram;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinAnswer;
using quarn::testing::StandinCall;
using quarn::testing::wait_until;

// What the process's descriptors refer to, by number ("socket:[1234]", "pipe:[5]", a path);
// empty when its folder in /proc cannot be read.
std::map<int, std::string> descriptors_of(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code read_ec;
    const fs::path target = fs::read_symlink(it->path(), read_ec);
    if (!read_ec) out[std::stoi(it->path().filename().string())] = target.string();
  }
  return out;
}

std::set<std::string> sockets_of(int pid) {
  std::set<std::string> out;
  for (const auto& [fd, target] : descriptors_of(pid)) {
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

std::string listed(const std::map<int, std::string>& descriptors) {
  std::string out;
  for (const auto& [fd, target] : descriptors) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}

model::Task command_task(const std::string& id, const std::string& script, bool is_async = false) {
  model::Task t;
  t.id = id;
  t.is_async = is_async;
  t.kind = model::Command{model::DefaultShell{script}};
  return t;
}

class TasksEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  void restart_agent_after_kill() {
    agent_->send_signal(SIGKILL);
    ASSERT_TRUE(agent_->wait_for_exit(10s).has_value());
    agent_.reset();
    start_agent();
  }

  // A task the backend knows and the agent has queued (as after a restart: no cached body).
  void queue(const model::Task& t) {
    backend().add_task(json::parse(t.serialize()));
    ASSERT_TRUE(store::db::task_life::queue(t.id, t.is_async, t.kind.name()).ok());
  }
  // Answers the PowerShell runs whose script contains `marker`.
  void answer(const std::string& marker, const StandinAnswer& a) {
    setup_->standins.answer_when(kPowerShellProgram, marker, a);
  }
  std::vector<StandinCall> runs_of(const std::string& marker) const {
    std::vector<StandinCall> out;
    for (auto& c : setup_->standins.calls(kPowerShellProgram)) {
      if (c.stdin_bytes.find(marker) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::string status(const std::string& id) const {
    auto rows = setup_->db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  // Done or Failed, or Notified once the results were delivered.
  bool wait_finished(const std::string& id, const std::string& final_status,
                     std::chrono::milliseconds timeout = 30s) const {
    return wait_until(
        [&] {
          const std::string s = status(id);
          return s == final_status || s == "Notified";
        },
        timeout);
  }
  // The task's results in the order they were made, wherever they are now: rows of the
  // notifications table and records delivered to the backend (a record in both places while
  // its delivery is being completed counts once).
  std::vector<json> results(const std::string& id) const {
    std::vector<json> out;
    std::set<std::string> keys;
    auto add = [&](json r) {
      if (r.value("id", "") != id) return;
      if (!keys.insert(r.value("idempotencyKey", "")).second) return;
      out.push_back(std::move(r));
    };
    const json received = backend().received();
    for (const auto& r : received["results"]) add(r);
    for (const auto& row :
         setup_->db.query("SELECT result_body FROM notifications ORDER BY ROWID")) {
      add(json::parse(*row[0]));
    }
    return out;
  }
  std::vector<json> results_of_type(const std::string& id, const std::string& type) const {
    std::vector<json> out;
    for (auto& r : results(id)) {
      if (r["resultType"] == type) out.push_back(r);
    }
    return out;
  }
  // Waits until the backend has received a result of this type for the task.
  bool wait_delivered(const std::string& id, const std::string& type,
                      std::chrono::milliseconds timeout = 30s) const {
    return wait_until(
        [&] {
          const json received = backend().received();
          for (const auto& r : received["results"]) {
            if (r.value("id", "") == id && r.value("resultType", "") == type) return true;
          }
          return false;
        },
        timeout);
  }
  // The bodies posted to "/v1/devices/receiver/", as sent.
  std::string receiver_bodies() const {
    std::string out;
    for (const auto& r : backend().requests("receiver")) out += r.value("body", "") + "\n";
    return out;
  }
  bool wait_joined() const {
    return backend().wait_for("connections", {{"joined", true}}, 1, 30s).has_value();
  }
  void push_task(const model::Task& t) {
    backend().push_frame(
        {{"event", "task"}, {"data", json::parse(t.serialize())}, {"sign", "good"}});
  }

  std::string log() const { return quarn::testing::read_file(setup_->log_file()); }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return quarn::testing::wait_for_file_text(setup_->log_file(), text, timeout);
  }
  std::vector<std::vector<std::string>> msiexec_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : setup_->standins.calls(kMsiexecProgram)) out.push_back(c.args);
    return out;
  }
};

TEST_F(TasksEndToEndTest, SignedCommandIsAcknowledgedRunAndItsResultsDelivered) {
  answer("Write-Output ws-1",
         {.stdout_bytes = "ws out\r\n", .stderr_bytes = "ws err", .exit_code = 2});
  start_agent();
  ASSERT_TRUE(wait_joined()) << log();
  model::Task t = command_task("ws-cmd-1", "Write-Output ws-1");
  t.device_id = setup_->device_id;
  push_task(t);

  auto acks = backend().wait_for("frames", {{"direction", "in"}, {"event", "task_ack"}}, 1, 30s);
  ASSERT_TRUE(acks.has_value()) << log();
  EXPECT_EQ((*acks)[0]["payload"]["task_id"], "ws-cmd-1");
  ASSERT_TRUE(wait_delivered("ws-cmd-1", "CommandResult")) << log();
  ASSERT_TRUE(wait_delivered("ws-cmd-1", "ProgressEvent"));
  EXPECT_TRUE(wait_finished("ws-cmd-1", "Notified"));
  // The body came with the message: nothing was fetched.
  EXPECT_TRUE(backend().requests("tasks").empty());
  // The records as sent, keys in their order.
  const std::string bodies = receiver_bodies();
  EXPECT_TRUE(std::regex_search(
      bodies,
      std::regex(
          R"(\{"resultType":"ProgressEvent","body":"Starting to execute: ws-cmd-1","id":"ws-cmd-1",)")))
      << bodies;
  EXPECT_TRUE(std::regex_search(
      bodies,
      std::regex(
          R"(\{"resultType":"CommandResult","id":"ws-cmd-1","result":"ws out\\r\\n","error":"ws err",)"
          R"("statusCode":2,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","idempotencyKey":"[0-9a-f-]{36}"\})")))
      << bodies;
}

// A program a Command task starts, and what it leaves running, hold none of the agent's
// connections: a child that outlives the agent must not keep its session with the backend open.
TEST_F(TasksEndToEndTest, ACommandAndWhatItLeavesRunningHoldNoneOfTheAgentsSockets) {
  const fs::path release = setup_->standins.dir() / "release-fds";
  answer("Write-Output fds", {.detached = true, .hold_until_exists = release});
  start_agent();
  ASSERT_TRUE(wait_joined()) << log();
  push_task(command_task("ws-fds", "Write-Output fds"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto runs = runs_of("Write-Output fds");
        return !runs.empty() && runs[0].pid > 0 && runs[0].detached_pid.has_value();
      },
      30s))
      << log();
  const StandinCall run = runs_of("Write-Output fds")[0];
  // The stand-in's `sleep 300` outlives the run: it goes with the test.
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } left_behind{*run.detached_pid};
  // Once it runs, the sleep holds exactly its standard streams, which the stand-in pointed at
  // /dev/null. (Its pid is known before its redirections and exec, and while it starts the loader
  // holds the libraries it reads for a moment; what it inherited it would hold for good.)
  const std::map<int, std::string> streams_only = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  std::map<int, std::string> sleep_fds;
  EXPECT_TRUE(wait_until([&] {
    sleep_fds = descriptors_of(*run.detached_pid);
    return sleep_fds == streams_only;
  })) << listed(sleep_fds);

  const std::set<std::string> agent_sockets = sockets_of(agent_->pid());
  ASSERT_FALSE(agent_sockets.empty()) << listed(descriptors_of(agent_->pid()));
  const std::pair<const char*, int> children[] = {{"powershell.exe", run.pid},
                                                  {"the sleep it left", *run.detached_pid}};
  for (const auto& [name, pid] : children) {
    SCOPED_TRACE(name);
    const std::map<int, std::string> held = descriptors_of(pid);
    ASSERT_FALSE(held.empty()) << "cannot read /proc/" << pid << "/fd";
    for (const auto& [fd, target] : held) {
      EXPECT_FALSE(agent_sockets.contains(target)) << fd << " -> " << target;
    }
  }

  quarn::testing::write_file(release, "");
  EXPECT_TRUE(wait_finished("ws-fds", "Done")) << log();
}

TEST_F(TasksEndToEndTest, CancelTaskKillsTheRunningCommandAndItsResultsArrive) {
  answer("Start-Sleep ws-long", {.delay_seconds = 60});
  start_agent();
  ASSERT_TRUE(wait_joined()) << log();
  push_task(command_task("ws-long", "Start-Sleep ws-long"));
  ASSERT_TRUE(wait_until(
      [&] {
        auto runs = runs_of("Start-Sleep ws-long");
        return !runs.empty() && runs[0].pid > 0;
      },
      30s))
      << log();
  const int pid = runs_of("Start-Sleep ws-long")[0].pid;

  model::Task cancel;
  cancel.id = "ws-cancel";
  cancel.kind = model::CancelTask{"ws-long"};
  push_task(cancel);
  EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_alive(pid); }, 10s));
  ASSERT_TRUE(wait_delivered("ws-long", "InstallResult")) << log();
  ASSERT_TRUE(wait_delivered("ws-cancel", "InstallResult"));
  EXPECT_TRUE(wait_log("[sync_tasks_runner_loop] Task ws-long was canceled"));

  auto target = results_of_type("ws-long", "InstallResult");
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0]["result"], json({{"errors", {"Operation was manually cancelled"}}}));
  auto own = results_of_type("ws-cancel", "InstallResult");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["result"], "success");
  // The dropped run stored nothing of its own beyond its start record.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(results_of_type("ws-long", "CommandResult").empty());
  EXPECT_EQ(results_of_type("ws-long", "ProgressEvent").size(), 1u);
  EXPECT_TRUE(wait_finished("ws-long", "Failed"));
}

TEST_F(TasksEndToEndTest, CommandIsFetchedVerifiedRunAndReportedWithItsOutput) {
  answer("Write-Output e2e-1",
         {.stdout_bytes = "e2e output\r\n", .stderr_bytes = "e2e warning\r\n", .exit_code = 4});
  queue(command_task("cmd-e2e-1", "Write-Output e2e-1"));
  start_agent();
  ASSERT_TRUE(wait_finished("cmd-e2e-1", "Done")) << log();

  const auto fetches = backend().requests("tasks");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["signature"]["valid"], true);
  EXPECT_EQ(fetches[0]["form"], json::array({json::array({"task_ids[]", "cmd-e2e-1"})}));
  ASSERT_EQ(runs_of("Write-Output e2e-1").size(), 1u);

  auto progress = results_of_type("cmd-e2e-1", "ProgressEvent");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["body"], "Starting to execute: cmd-e2e-1");
  auto commands = results_of_type("cmd-e2e-1", "CommandResult");
  ASSERT_EQ(commands.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = commands[0].begin(); it != commands[0].end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the order on the wire is the store's text, checked by the model's tests.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"resultType", "id", "result", "error", "statusCode", "timestamp",
                                   "idempotencyKey"}));
  EXPECT_EQ(commands[0]["result"], "e2e output\r\n");
  EXPECT_EQ(commands[0]["error"], "e2e warning\r\n");
  EXPECT_EQ(commands[0]["statusCode"], 4);
  EXPECT_NE(log().find("[INFO] -> [sync_tasks_runner_loop] Executing task (cmd-e2e-1)"),
            std::string::npos);
}

TEST_F(TasksEndToEndTest, CommandPastTheLimitReportsTheTimeoutAndIsKilled) {
  answer("Start-Sleep e2e-2", {.delay_seconds = 60});
  queue(command_task("cmd-e2e-2", "Start-Sleep e2e-2"));
  start_agent({{"KIV_COMMAND_TIME_LIMIT_MS", "700"}});
  ASSERT_TRUE(wait_finished("cmd-e2e-2", "Failed")) << log();
  auto commands = results_of_type("cmd-e2e-2", "CommandResult");
  ASSERT_EQ(commands.size(), 1u) << log();
  EXPECT_EQ(commands[0]["error"], "Timeout: took longer than 700ms");
  EXPECT_EQ(commands[0]["result"], "");
  auto runs = runs_of("Start-Sleep e2e-2");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_alive(runs[0].pid); }));
  EXPECT_NE(log().find("Command tasks run under a shortened time limit of 700 ms"),
            std::string::npos);
  EXPECT_TRUE(wait_delivered("cmd-e2e-2", "CommandResult")) << log();
}

TEST_F(TasksEndToEndTest, ElevenAsyncTasksRunAsABatchOfTenAndOne) {
  answer("async-e2e", {.stdout_bytes = "ok", .delay_seconds = 1});
  std::string first_ten;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "as-" + std::to_string(i);
    queue(command_task(id, "Write-Output async-e2e " + id, true));
    if (i < 10) first_ten += (i ? ", " : "") + id;
  }
  start_agent();
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(wait_finished("as-" + std::to_string(i), "Done")) << log();
  }
  const std::string text = log();
  EXPECT_NE(text.find("[sync_tasks_runner_loop] Concurrently executing: (" + first_ten + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[sync_tasks_runner_loop] Concurrently executing: (as-10)"),
            std::string::npos);
  // Ten bodies in one fetch, then the eleventh; every task ran once.
  const auto fetches = backend().requests("tasks");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0]["form"].size(), 10u);
  EXPECT_EQ(fetches[1]["form"].size(), 1u);
  EXPECT_EQ(runs_of("async-e2e").size(), 11u);
}

TEST_F(TasksEndToEndTest, TaskStartedThreeTimesIsGivenUpWithItsFailure) {
  queue(command_task("cmd-worn", "Write-Output worn"));
  setup_->db.exec("UPDATE task_track SET attempts = 3 WHERE id = 'cmd-worn'");
  queue(command_task("cmd-fresh", "Write-Output fresh"));
  start_agent();
  ASSERT_TRUE(wait_finished("cmd-fresh", "Done")) << log();
  ASSERT_TRUE(wait_finished("cmd-worn", "Failed"));
  auto commands = results_of_type("cmd-worn", "CommandResult");
  ASSERT_EQ(commands.size(), 1u) << log();
  EXPECT_EQ(commands[0]["error"], "Retried unsuccessfully too many times");
  EXPECT_TRUE(runs_of("Write-Output worn").empty());
  EXPECT_TRUE(wait_delivered("cmd-worn", "CommandResult")) << log();
  // Its body was never asked for.
  for (const auto& f : backend().requests("tasks")) {
    EXPECT_EQ(f["form"].dump().find("cmd-worn"), std::string::npos);
  }
}

TEST_F(TasksEndToEndTest, RestartInTheMiddleOfATaskRunsItAgain) {
  answer("Write-Output e2e-restart", {.stdout_bytes = "second time\r\n", .delay_seconds = 2});
  queue(command_task("cmd-restart", "Write-Output e2e-restart"));
  start_agent();
  ASSERT_TRUE(wait_until(
      [&] {
        auto runs = runs_of("Write-Output e2e-restart");
        return !runs.empty() && runs[0].pid > 0;
      },
      30s))
      << log();
  EXPECT_EQ(status("cmd-restart"), "InProgress");

  restart_agent_after_kill();
  ASSERT_TRUE(wait_finished("cmd-restart", "Done")) << log();
  EXPECT_EQ(setup_->db.query_int("SELECT attempts FROM task_track WHERE id = 'cmd-restart'"), 2);
  EXPECT_EQ(runs_of("Write-Output e2e-restart").size(), 2u);
  auto commands = results_of_type("cmd-restart", "CommandResult");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["result"], "second time\r\n");
  EXPECT_EQ(results_of_type("cmd-restart", "ProgressEvent").size(), 2u);  // one per start
  EXPECT_TRUE(wait_delivered("cmd-restart", "CommandResult")) << log();
}

TEST_F(TasksEndToEndTest, SelfDestructHandsItsProductCodeToMsiexec) {
  setup_->standins.answer(kMsiexecProgram, {.exit_code = 1605});
  model::Task t;
  t.id = "sd-e2e";
  t.kind = model::SelfDestruct{std::string("{0D5E54A4-9E2B-4C4F-9F52-3E6A1D2B7C11}")};
  queue(t);
  start_agent();
  ASSERT_TRUE(wait_finished("sd-e2e", "Done", 60s)) << log();
  EXPECT_EQ(msiexec_args(),
            (std::vector<std::vector<std::string>>{
                {"/X", "{0D5E54A4-9E2B-4C4F-9F52-3E6A1D2B7C11}", "/qn", "/norestart"}}));
  auto commands = results_of_type("sd-e2e", "CommandResult");
  ASSERT_EQ(commands.size(), 2u) << log();
  EXPECT_EQ(commands[0]["result"], "SelfDestruct command received");
  EXPECT_EQ(commands[1]["result"],
            "Something went wrong, SelfDestruct command should not have returned");
  EXPECT_EQ(commands[1]["statusCode"], 0);
  EXPECT_NE(log().find("[WARN] -> Lumo agent uninstalling: sd-e2e"), std::string::npos);
}

class UpgradeEndToEndTest : public TasksEndToEndTest {
 protected:
  model::Task upgrade_task(const std::string& id, const std::string& version,
                           const std::string& hash) {
    std::string base = backend().https_url();
    if (!base.empty() && base.back() == '/') base.pop_back();
    model::Task t;
    t.id = id;
    t.kind = model::Upgrade{version, hash, base + installer_path_};
    return t;
  }
  void SetUp() override {
    TasksEndToEndTest::SetUp();
    installer_path_ = backend().put_file("agent-5.12.0.msi", msi_);
  }

  const std::string msi_ = "the new agent installer";
  std::string installer_path_;
};

TEST_F(UpgradeEndToEndTest, VerifiedInstallerIsHandedToMsiexec) {
  queue(upgrade_task("up-e2e", "5.12.0", core::crypto::hex_encode(core::crypto::sha256(msi_))));
  start_agent();
  // A call is listed as soon as the stand-in starts; its arguments follow a moment later.
  ASSERT_TRUE(
      wait_until([&] { return !msiexec_args().empty() && !msiexec_args()[0].empty(); }, 30s))
      << log();
  const fs::path updates = setup_->data_dir() / "Updates";
  EXPECT_EQ(
      msiexec_args()[0],
      (std::vector<std::string>{"/i", (updates / "KIVLumoAgent-5.12.0.msi").string(), "/quiet",
                                "/qn", "/norestart", "/L*V", (updates / "install.log").string()}));
  EXPECT_EQ(quarn::testing::read_file(updates / "KIVLumoAgent-5.12.0.msi"), msi_);
  // The task's row is gone before the installer runs: a restart by the installer does not run
  // the Upgrade again. The agent now waits for the installer to end it.
  EXPECT_EQ(status("up-e2e"), "<no row>");
  EXPECT_NE(log().find("Lumo agent upgrading"), std::string::npos);
}

TEST_F(UpgradeEndToEndTest, BadHashIsRefusedBeforeMsiexecAndTheVersionIsThrottled) {
  queue(upgrade_task("up-bad", "5.12.0",
                     core::crypto::hex_encode(core::crypto::sha256("another file"))));
  queue(upgrade_task("up-again", "5.12.0", core::crypto::hex_encode(core::crypto::sha256(msi_))));
  start_agent();
  ASSERT_TRUE(
      wait_until([&] { return results_of_type("up-again", "CommandResult").size() == 1; }, 30s))
      << log();
  auto bad = results_of_type("up-bad", "CommandResult");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["error"],
            "Upgrade command failed: 'KIVLumoAgent-5.12.0.msi': file does not match asset hash");
  // The second Upgrade to the same version within the hour does nothing.
  auto again = results_of_type("up-again", "CommandResult");
  EXPECT_EQ(again[0]["result"], "Something went wrong, upgrade command should not have returned");
  EXPECT_TRUE(msiexec_args().empty());
  EXPECT_EQ(backend().requests("download").size(), 1u);
}

}  // namespace
}  // namespace quarn
