// Background downloads and runs as the console user end to end: the agent binary in console
// mode against the local test backend, Install tasks pushed over the websocket, their assets
// served (and counted) by the backend.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "support/agent_end_to_end.h"
#include "support/standins.h"
#include "support/test_backend.h"
#include "support/test_user.h"
#include "task_model.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kPowerShellProgram;
using quarn::testing::wait_until;

task_model::Task command_task(const std::string& id, const std::string& script) {
  task_model::Task t;
  t.id = id;
  t.kind = task_model::Command{task_model::DefaultShell{script}};
  return t;
}

class DownloadsEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    setup_->set("log_level", "DEBUG");
    // Holds the sync runner for a while, so an Install task pushed behind it waits queued.
    setup_->standins.answer_when(kPowerShellProgram, "Start-Sleep blocker", {.delay_seconds = 4.0});
  }

  // A one-step Install task whose asset `name` (with `content`) the backend serves.
  task_model::Task install_task(const std::string& id, const std::vector<std::string>& assets) {
    task_model::Task t;
    t.id = id;
    install::Package p;
    p.name = "Pkg " + id;
    p.version = "1";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      install::PackageStep s;
      s.id = "s" + std::to_string(i + 1);
      s.title = "Step " + s.id;
      s.command = "Run-Step " + id + "-" + s.id;
      s.success_codes = {0};
      const std::string content = "content of " + assets[i];
      const std::string path = backend().put_file(assets[i], content);
      s.asset_url = backend().https_url() + path.substr(1);
      s.asset_hash = crypto::hex_encode(crypto::sha256(content));
      s.file_name = assets[i];
      p.steps.push_back(std::move(s));
    }
    t.kind = task_model::Install{p};
    return t;
  }

  // The backend sends success codes as texts (the agent writes them back as numbers).
  static void codes_as_texts(json& j) {
    if (j.is_object()) {
      for (auto& [key, value] : j.items()) {
        if (key == "successCodes" && value.is_array()) {
          for (auto& code : value) code = std::to_string(code.get<long long>());
        } else {
          codes_as_texts(value);
        }
      }
    } else if (j.is_array()) {
      for (auto& item : j) codes_as_texts(item);
    }
  }
  void push_task(const task_model::Task& t) {
    json data = json::parse(t.serialize());
    codes_as_texts(data);
    backend().push_frame({{"event", "task"}, {"data", data}, {"sign", "good"}});
  }
  std::size_t downloads_of(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : backend().requests("download")) {
      if (r.value("path", "").find("/downloads/" + name) != std::string::npos) ++n;
    }
    return n;
  }
  std::string status(const std::string& id) const {
    auto rows = setup_->db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  bool wait_finished(const std::string& id, std::chrono::milliseconds timeout = 30s) const {
    return wait_until(
        [&] {
          const std::string s = status(id);
          return s == "Done" || s == "Failed" || s == "Notified";
        },
        timeout);
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return quarn::testing::wait_for_file_text(setup_->log_file(), text, timeout);
  }
  bool in_log(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(DownloadsEndToEndTest, PreFetchedAssetIsNotRequestedAgainWhenItsStepRuns) {
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  push_task(install_task("pre", {"pre-1.bin", "pre-2.bin"}));
  // Both steps are fetched while the task waits behind the blocker.
  ASSERT_TRUE(wait_log("Background download for pre, step s2 finished")) << log();
  EXPECT_TRUE(in_log("Starting download for pre, step s1 in background"));
  EXPECT_EQ(status("pre"), "Queued");
  ASSERT_TRUE(wait_finished("pre")) << log();
  EXPECT_NE(status("pre"), "Failed") << log();
  EXPECT_EQ(downloads_of("pre-1.bin"), 1u);
  EXPECT_EQ(downloads_of("pre-2.bin"), 1u);
}

TEST_F(DownloadsEndToEndTest, CancelTaskStopsTheBackgroundDownload) {
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  // The first asset's answer is held back long enough to be cancelled in flight.
  backend().script("download", {{"delay_ms", 20000}});
  push_task(install_task("slow", {"slow-1.bin", "slow-2.bin"}));
  ASSERT_TRUE(wait_until([&] { return downloads_of("slow-1.bin") == 1; }, 20s)) << log();
  task_model::Task cancel;
  cancel.id = "cancel-slow";
  cancel.kind = task_model::CancelTask{"slow"};
  push_task(cancel);
  ASSERT_TRUE(wait_log("Background download for slow, step s1 canceled", 10s)) << log();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(in_log("Starting download for slow, step s2")) << log();
  EXPECT_EQ(downloads_of("slow-2.bin"), 0u);
}

TEST_F(DownloadsEndToEndTest, ZeroWorkersPreFetchNothing) {
  setup_->set("concurrent_package_downloads", "0");
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  push_task(install_task("late", {"late-1.bin"}));
  ASSERT_TRUE(wait_until([&] { return status("late") == "Queued"; }, 10s)) << log();
  // The blocker holds the runner for seconds: a worker would have fetched the asset by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(status("late"), "Queued");
  EXPECT_EQ(downloads_of("late-1.bin"), 0u);
  // The step fetches its asset itself when it runs.
  ASSERT_TRUE(wait_finished("late")) << log();
  EXPECT_EQ(downloads_of("late-1.bin"), 1u);
  EXPECT_FALSE(in_log("Background download")) << log();
  EXPECT_FALSE(in_log("Spawning background downloader"));
}

TEST_F(DownloadsEndToEndTest, LoggedOnUserStepRunsAsTheConsoleUser) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  quarn::testing::UserPowerShell powershell(false);
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  task_model::Task t = install_task("as-user", {"user-1.txt"});
  auto& step = std::get<task_model::Install>(t.kind.value()).package.steps[0];
  step.run_as_mode = install::RunAsMode::LoggedOnUser;
  step.command = "Run-Step as-user \"in quotes\"";
  push_task(t);
  ASSERT_TRUE(wait_finished("as-user")) << log();
  EXPECT_NE(status("as-user"), "Failed") << log();
  // The stand-in's output (its uid and the script it was given) came back as a progress record.
  ASSERT_TRUE(wait_until(
      [&] {
        const json received = backend().received();
        for (const auto& r : received["results"]) {
          const std::string body = r.value("body", "");
          if (r.value("id", "") == "as-user" &&
              body.rfind("uid=" + std::to_string(user.uid()) + "\n", 0) == 0 &&
              body.find("Run-Step as-user \"in quotes\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << backend().received().dump();
  EXPECT_TRUE(in_log("KIV_TEST_CONSOLE_USER is set"));
}

}  // namespace
}  // namespace quarn
