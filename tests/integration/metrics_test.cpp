// The real agent in console mode against the local test backend, the metrics job end to end:
// the stand-in PowerShell answers the metrics script from /proc, the job posts the Stats row
// with the condensed Start and Socket rows in a signed request the backend verifies, posts again
// after its (shortened) period, keeps the rows when a post fails, and leaves a row written
// during a post for the next cycle.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/core/standins.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPeriodMs = "1500";

class MetricsEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  MetricsEndToEndTest() : AgentEndToEndTest("tok-metrics") {}

  void SetUp() override {
    AgentEndToEndTest::SetUp();
    setup_->set("log_provider", "File");
    setup_->set("log_level", "TRACE");
  }

  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("KIV_METRICS_PERIOD_MS", kPeriodMs);
    start_agent(env);
  }

  // The telemetry requests so far, at least `count` (waiting up to 20 s); each one checked:
  // signed by the device and verified by the backend.
  json posts(std::size_t count) {
    auto found = backend().wait_for("requests", {{"endpoint", "telemetry"}}, count, 20s);
    EXPECT_TRUE(found) << log();
    if (!found) return json::array();
    for (const auto& r : *found) {
      EXPECT_TRUE(r["signature"]["valid"].get<bool>()) << r.dump();
      EXPECT_EQ(r["signature"]["credential"], setup_->device_id);
    }
    return *found;
  }
  static std::vector<json> events_of(const json& post, const std::string& metric) {
    std::vector<json> out;
    for (const auto& e : post["json"]["events"]) {
      if (e["metric"] == metric) out.push_back(e);
    }
    return out;
  }
  static double sent_at(const json& post) { return post["time"].get<double>(); }
};

TEST_F(MetricsEndToEndTest, PostsStatsWithStartAndSocketAggregatesAndAgainAfterThePeriod) {
  start();
  ASSERT_TRUE(backend().wait_for("connections", {{"joined", true}}, 1, 60s)) << log();
  const json first = posts(1)[0];
  EXPECT_EQ(first["path"], "/v1/devices/telemetry/");
  EXPECT_TRUE(first["json"].contains("current_quarn_time"));
  EXPECT_EQ(first["response"]["status"], 200);

  // The Start row of this start and the Stats row of the first cycle.
  const auto start_events = events_of(first, "Start");
  ASSERT_EQ(start_events.size(), 1u) << first.dump();
  EXPECT_EQ(start_events[0]["value"], R"({"value":1})");
  const auto stats = events_of(first, "Stats");
  ASSERT_EQ(stats.size(), 1u) << first.dump();
  const std::string stats_text = stats[0]["value"].get<std::string>();
  ASSERT_GE(stats_text.size(), 2u);
  EXPECT_EQ(stats_text.substr(stats_text.size() - 2), "\r\n");
  const json measured = json::parse(stats_text);
  for (const char* key : {"memory_mb", "disk_mb", "cpu", "uptime_as_hours"}) {
    EXPECT_TRUE(measured[key].is_number()) << key << ": " << stats_text;
  }
  EXPECT_GT(measured["memory_mb"].get<double>(), 1.0) << stats_text;
  // The PowerShell that runs the script is a child of the agent.
  ASSERT_TRUE(measured["children_cpu"].is_array()) << stats_text;
  EXPECT_GE(measured["children_cpu"].size(), 1u) << stats_text;

  // The websocket's rows, condensed: an attempt and its success, in one post or spread.
  auto later = posts(3);
  std::int64_t attempted = 0, established = 0;
  for (const auto& post : later) {
    const auto socket = events_of(post, "Socket");
    EXPECT_LE(socket.size(), 1u);
    for (const auto& e : socket) {
      const json v = json::parse(e["value"].get<std::string>());
      ASSERT_EQ(v.size(), 2u) << e.dump();
      attempted += v["attempted"].get<std::int64_t>();
      established += v["established"].get<std::int64_t>();
    }
    // Posted rows are deleted: the Start row goes once, each cycle brings one new Stats row.
    if (post["seq"] != first["seq"]) {
      EXPECT_TRUE(events_of(post, "Start").empty());
    }
    EXPECT_EQ(events_of(post, "Stats").size(), 1u) << post.dump();
  }
  EXPECT_GE(attempted, 1);
  EXPECT_GE(established, 1);
  // A cycle starts a period after the previous one ended, so posts are at least a period apart
  // (the three came within the wait above, far below the hour of the default period). How much
  // longer a gap is depends on how long the script and the post took, which load stretches.
  for (std::size_t i = 1; i < later.size(); ++i) {
    const double gap = sent_at(later[i]) - sent_at(later[i - 1]);
    EXPECT_GE(gap, 1.4);
  }
  EXPECT_NE(log().find("Metrics are collected every 1500 ms (KIV_METRICS_PERIOD_MS)"),
            std::string::npos);
}

TEST_F(MetricsEndToEndTest, RowsAreKeptWhenThePostFailsAndPostedByTheNextCycle) {
  // A server error, then a redirect (not an acceptance either), then the backend takes them.
  backend().script("telemetry", {{"status", 503}, {"body", {{"error", "maintenance"}}}});
  backend().script(
      "telemetry",
      {{"status", 302}, {"body", {{"error", "moved"}}}, {"headers", {{"Location", "/elsewhere"}}}});
  start();
  const json three = posts(3);
  EXPECT_EQ(three[0]["response"]["status"], 503);
  EXPECT_EQ(three[1]["response"]["status"], 302);
  EXPECT_EQ(three[2]["response"]["status"], 200);
  for (const char* line :
       {"Failed to post metrics: Error 503 posting to '/v1/devices/telemetry/': maintenance",
        "Failed to post metrics: Error 302 posting to '/v1/devices/telemetry/': moved"}) {
    EXPECT_TRUE(quarn::testing::wait_for_file_text(setup_->log_file(), line, 5s)) << log();
  }

  // The last post carries the rows of the failed cycles again, with its own.
  ASSERT_EQ(events_of(three[2], "Start").size(), 1u) << three[2].dump();
  EXPECT_EQ(events_of(three[2], "Start")[0]["value"], R"({"value":1})");
  const auto stats = events_of(three[2], "Stats");
  ASSERT_EQ(stats.size(), 3u) << three[2].dump();
  const auto first_stats = events_of(three[0], "Stats");
  ASSERT_EQ(first_stats.size(), 1u);
  EXPECT_EQ(stats[2], first_stats[0]);  // the oldest row, read newest first
}

TEST_F(MetricsEndToEndTest, ARowWrittenDuringAPostIsPostedByTheNextCycle) {
  // The first post is answered late; meanwhile another job writes a row.
  backend().script("telemetry", {{"delay_ms", 2500}});
  start();
  const json first = posts(1)[0];
  setup_->db.exec(
      "INSERT INTO telemetry (metric, value) VALUES ('Task', 'written during the post')");
  const json second = posts(2)[1];

  auto has_row = [](const json& post) {
    for (const auto& e : events_of(post, "Task")) {
      if (e["value"] == "written during the post") return true;
    }
    return false;
  };
  EXPECT_FALSE(has_row(first)) << first.dump();
  EXPECT_TRUE(has_row(second)) << second.dump();
  // Posted once, then deleted.
  posts(3);
  EXPECT_EQ(setup_->db.query_int(
                "SELECT COUNT(*) FROM telemetry WHERE value = 'written during the post'"),
            0);
}

TEST_F(MetricsEndToEndTest, StatsHoldWhateverAFailingScriptPrintedAndNothingWhenItCannotRun) {
  // The script fails after printing part of its answer: that part is the Stats value.
  setup_->standins.answer_when(quarn::testing::kPowerShellProgram,
                               "\\Process(kiv-lumo-agent)\\% Processor Time",
                               {.stdout_bytes = "{\"memory_mb\":12",
                                .stderr_bytes = "Get-Counter failed\r\n",
                                .exit_code = 1});
  start();
  const json failing = posts(1)[0];
  const auto stats = events_of(failing, "Stats");
  ASSERT_EQ(stats.size(), 1u) << failing.dump();
  EXPECT_EQ(stats[0]["value"], "{\"memory_mb\":12");
  agent_->send_signal(SIGINT);
  ASSERT_TRUE(agent_->wait_for_exit(30s).has_value());

  // Without PowerShell there is no Stats row, and the cycle still posts the rest.
  setup_->db.exec("DELETE FROM telemetry");
  const std::size_t before = backend().requests("telemetry").size();
  start({{"PATH", "/usr/bin:/bin"}});
  const json without = posts(before + 1)[before];
  EXPECT_TRUE(events_of(without, "Stats").empty()) << without.dump();
  ASSERT_EQ(events_of(without, "Start").size(), 1u) << without.dump();
  EXPECT_EQ(events_of(without, "Start")[0]["value"], R"({"value":1})");
  // The line names the program that is missing.
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(),
      "[ERROR] -> Failed to get system metrics: powershell.exe: No such file or directory (2)\n",
      5s))
      << log();
}

}  // namespace
}  // namespace quarn
