// Result delivery by the real agent binary against the local test backend: stored results go out
// in batches; nothing is lost while the backend is off or refusing, and everything arrives once
// it is back, a resent result with its stored idempotency key; the agent killed with SIGKILL at
// any moment delivers, once restarted, every result that was stored. The delivery loop's pauses
// are capped through KIV_NOTIFY_MAX_PAUSE_MS so that these run in seconds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/device_keypair.h"
#include "model/results/shared_command_structs.h"
#include "store/db/notify_db.h"
#include "store/db/settings_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/agent_process.h"
#include "support/core/standins.h"
#include "support/core/tcp_forwarder.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using model::results::CommandResult;
using model::results::InstallResult;
using model::results::Outcome;
using model::results::ProgressEvent;
using model::results::TaskResult;
using nlohmann::json;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::TestBackend;

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.set("log_provider", "File");
    setup_.set("log_level", "DEBUG");
    setup_.mark_registered();
    // The backend knows the device (as after a registration), so it can check the signatures.
    auto pair =
        core::crypto::read_device_keypair(*store::db::settings_db::get("device_keypair_pem"));
    ASSERT_TRUE(pair);
    backend_.add_device(setup_.device_id, pair->public_key().pem());
  }
  void TearDown() override {
    if (agent_ && agent_->running()) {
      agent_->send_signal(SIGINT);
      (void)agent_->wait_for_exit(30s);
    }
  }

  void start() {
    auto options = setup_.options();
    options.env["KIV_NOTIFY_MAX_PAUSE_MS"] = "200";
    agent_.emplace(std::move(options));
  }
  std::string log() const { return quarn::testing::read_file(setup_.log_file()); }

  // Stores `per_task` records for each of `tasks` tasks (progress events, then a final result),
  // each task row Done, and gives the idempotency keys in the order stored.
  std::vector<std::string> store(int tasks, int per_task, const std::string& prefix = "task") {
    std::vector<std::string> keys;
    for (int t = 0; t < tasks; ++t) {
      const std::string id = prefix + "-" + std::to_string(t);
      EXPECT_TRUE(store::db::task_life::queue(id, false, "Install").ok());
      std::vector<TaskResult> results;
      for (int i = 0; i + 1 < per_task; ++i) {
        results.push_back(
            ProgressEvent::create(id, "step " + std::to_string(i), "s" + std::to_string(i), 0));
      }
      if (t % 2 == 0) {
        results.push_back(InstallResult::create(id, Outcome::success(), false));
      } else {
        results.push_back(CommandResult::create(id, "done", std::nullopt, 0));
      }
      EXPECT_TRUE(
          store::db::task_life::finish(results, id, store::db::tasks_db::TaskStatus::Done).ok());
      for (const auto& r : results) keys.push_back(json::parse(*r.to_json())["idempotencyKey"]);
    }
    return keys;
  }

  // Every result the agent sent (accepted or not), in the order of the requests.
  std::vector<json> sent_results() {
    std::vector<json> out;
    for (const auto& r : backend_.requests("receiver")) {
      if (!r.contains("json")) continue;
      for (const auto& t : r["json"]["tasks"]) out.push_back(t);
    }
    return out;
  }
  // The keys the backend accepted.
  std::multiset<std::string> accepted_keys() {
    std::multiset<std::string> keys;
    const json received = backend_.received();
    for (const auto& r : received["results"]) keys.insert(r["idempotencyKey"].get<std::string>());
    return keys;
  }
  bool all_accepted(const std::vector<std::string>& keys, std::chrono::seconds timeout) {
    return quarn::testing::wait_until(
        [&] {
          std::this_thread::sleep_for(50ms);  // one control request per poll, not one per ms
          const auto got = accepted_keys();
          for (const auto& k : keys) {
            if (!got.contains(k)) return false;
          }
          return true;
        },
        timeout);
  }
  // A result sent more than once is the same record every time; no key is made up.
  void expect_resends_identical(const std::vector<std::string>& keys) {
    const std::set<std::string> stored(keys.begin(), keys.end());
    std::map<std::string, json> first;
    std::size_t resent = 0;
    for (const auto& r : sent_results()) {
      const std::string key = r["idempotencyKey"];
      EXPECT_TRUE(stored.contains(key)) << r.dump();
      auto [it, inserted] = first.emplace(key, r);
      if (!inserted) {
        ++resent;
        EXPECT_EQ(it->second, r) << "a resent result changed";
      }
    }
    resent_ = resent;
  }

  TestBackend backend_;
  AgentSetup setup_{backend_};
  std::optional<AgentProcess> agent_;
  std::size_t resent_ = 0;
};

TEST_F(DeliveryTest, TwoHundredFiftyStoredResultsGoOutAsHundredHundredFifty) {
  const auto keys = store(50, 5);
  start();
  ASSERT_TRUE(all_accepted(keys, 60s)) << log();
  const auto requests = backend_.requests("receiver");
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0]["json"]["tasks"].size(), 100u);
  EXPECT_EQ(requests[1]["json"]["tasks"].size(), 100u);
  EXPECT_EQ(requests[2]["json"]["tasks"].size(), 50u);
  std::vector<std::string> order;
  for (const auto& r : sent_results()) order.push_back(r["idempotencyKey"]);
  EXPECT_EQ(order, keys);
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] { return setup_.db.query_int("SELECT COUNT(*) FROM notifications") == 0; }, 10s));
  EXPECT_EQ(setup_.db.query_int("SELECT COUNT(*) FROM task_track WHERE status = 'Notified'"), 50);
}

TEST_F(DeliveryTest, NothingIsLostWhileTheBackendIsOffOrRefusingAndAllArrivesOnceItIsBack) {
  quarn::testing::TcpForwarder gateway(backend_.https_port(), /*start_up=*/false);
  setup_.set("dorvale_url", "https://127.0.0.1:" + std::to_string(gateway.port()) + "/");
  const auto keys = store(4, 10);
  start();

  // Off: nothing reaches the backend, nothing is counted, nothing is dropped.
  ASSERT_TRUE(quarn::testing::wait_for_file_text(setup_.log_file(), "Error: Offline", 30s))
      << log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(backend_.requests("receiver").empty());
  EXPECT_EQ(setup_.db.query_int("SELECT COUNT(*) FROM notifications"), 40);
  EXPECT_EQ(setup_.db.query_int("SELECT MAX(attempts) FROM notifications"), 0);

  // Back, but refusing: each task's oldest row is tried alone and counted.
  backend_.set_default("receiver", {{"status", 503}, {"body", "overloaded"}});
  gateway.up();
  ASSERT_TRUE(backend_.wait_for("requests", {{"endpoint", "receiver"}}, 10, 60s)) << log();
  backend_.control("script/clear", {{"endpoint", "receiver"}});
  const auto counted = setup_.db.query_int("SELECT COUNT(*) FROM notifications WHERE attempts > 0");
  EXPECT_GE(counted, 1);
  EXPECT_LT(setup_.db.query_int("SELECT MAX(attempts) FROM notifications"), 10);

  // Accepting again: every stored result arrives, the ones sent before with the same key.
  ASSERT_TRUE(all_accepted(keys, 60s)) << log();
  expect_resends_identical(keys);
  EXPECT_GT(resent_, 0u);
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] { return setup_.db.query_int("SELECT COUNT(*) FROM notifications") == 0; }, 10s));
}

TEST_F(DeliveryTest, AnAgentKilledAtAnyMomentDeliversEveryStoredResultAfterItsRestart) {
  setup_.set("max_notifications", "5");
  // Each answer takes a moment, so a kill can land while a delivery is in flight.
  backend_.set_default("receiver", {{"delay_ms", 250}});
  const auto keys = store(6, 10);
  std::mt19937 rng(std::random_device{}());
  std::size_t seen = 0;
  for (int round = 0; round < 6; ++round) {
    start();
    if (round % 2 == 0) {
      // Right after a request went out, before its answer: those rows must be sent again.
      ASSERT_TRUE(backend_.wait_for("requests", {{"endpoint", "receiver"}}, seen + 1, 60s))
          << log();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
    }
    agent_->send_signal(SIGKILL);
    ASSERT_EQ(agent_->wait_for_exit(10s), 128 + SIGKILL);
    seen = backend_.requests("receiver").size();
  }
  start();
  ASSERT_TRUE(all_accepted(keys, 120s)) << log();
  expect_resends_identical(keys);
  EXPECT_GT(resent_, 0u);
  std::cout << "[ figures ] results sent again after a kill: " << resent_ << "\n";
}

}  // namespace
}  // namespace quarn
