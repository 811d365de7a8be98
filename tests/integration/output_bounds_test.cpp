// The real agent in console mode against the local test backend, with a stand-in PowerShell that
// prints far more than any result keeps: a Command task, a scan and the metrics script. What
// each one reports, and that the agent's peak resident memory stays far below the size of the
// output it read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/task_model.h"
#include "store/db/task_life.h"
#include "support/core/standins.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinAnswer;
using quarn::testing::wait_until;

constexpr std::uint64_t kMiB = 1 << 20;
// Far beyond every bound, and beyond what the agent could hold a few copies of unnoticed.
constexpr std::uint64_t kFlood = 256 * kMiB;
// The agent idles at about 16 MiB; what it keeps of an output is a few MiB, held a few times
// over while a result is made. Reading the whole flood would pass this at once.
constexpr std::uint64_t kPeakBound = 128 * kMiB;
constexpr const char* kTruncated = "Output was truncated due to its size:\n...\n";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class OutputBoundsTest : public quarn::testing::AgentEndToEndTest {
 protected:
  OutputBoundsTest() : AgentEndToEndTest("tok-bounds") {}

  void SetUp() override {
    AgentEndToEndTest::SetUp();
    setup_->set("log_provider", "File");
  }

  void answer(const std::string& marker, const StandinAnswer& a) {
    setup_->standins.answer_when(kPowerShellProgram, marker, a);
  }

  // The agent's peak resident memory so far ("VmHWM" of /proc/<pid>/status) stays under the
  // bound; the figure is shown either way.
  void expect_bounded_peak() const {
    std::ifstream status("/proc/" + std::to_string(agent_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) != 0) continue;
      const std::uint64_t peak = std::stoull(line.substr(6)) * 1024;
      std::cout << "peak resident memory of the agent: " << peak / 1024 << " KiB\n";
#if defined(__SANITIZE_ADDRESS__)
      // AddressSanitizer keeps freed blocks in quarantine (256 MiB by default) and adds its
      // shadow, so the peak there says nothing of what the agent holds; the plain build checks it.
      static_cast<void>(kPeakBound);
#else
      EXPECT_LT(peak, kPeakBound);
#endif
      return;
    }
    ADD_FAILURE() << "no VmHWM line for the agent";
  }

  // Every finished run of the stand-in whose script holds `marker`.
  std::size_t finished_runs(const std::string& marker) const {
    std::size_t n = 0;
    for (const auto& c : setup_->standins.calls(kPowerShellProgram)) {
      if (c.done && c.stdin_bytes.find(marker) != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(OutputBoundsTest, CommandResultKeepsTheEndOfAHugeOutputInBoundedMemory) {
  answer("Write-Flood", {.stdout_bytes = "last line of output\r\n",
                         .stderr_bytes = "last line of errors\r\n",
                         .exit_code = 3,
                         .stdout_flood_bytes = kFlood,
                         .stderr_flood_bytes = 64 * kMiB});
  model::Task t;
  t.id = "flood-1";
  t.kind = model::Command{model::DefaultShell{"Write-Flood"}};
  backend().add_task(json::parse(t.serialize()));
  ASSERT_TRUE(store::db::task_life::queue(t.id, false, t.kind.name()).ok());
  start_agent();

  json result;
  ASSERT_TRUE(wait_until(
      [&] {
        const json received = backend().received();
        for (const auto& r : received["results"]) {
          if (r.value("id", "") == "flood-1" && r.value("resultType", "") == "CommandResult") {
            result = r;
            return true;
          }
        }
        return false;
      },
      120s))
      << log();
  EXPECT_EQ(result["statusCode"], 3);
  // Both texts are written the way any output over the cut is: the notice, then the end.
  for (const auto& [key, end] :
       {std::pair<std::string, std::string>{"result", "last line of output\r\n"},
        {"error", "last line of errors\r\n"}}) {
    SCOPED_TRACE(key);
    const std::string text = result[key].get<std::string>();
    EXPECT_EQ(text.rfind(kTruncated, 0), 0u) << text.substr(0, 100);
    EXPECT_TRUE(ends_with(text, end))
        << text.substr(text.size() - std::min<std::size_t>(100, text.size()));
    // 1,000,000 columns of one-byte characters; the line break pair counts as one.
    EXPECT_EQ(text.size(), 42u + 1'000'000 + 1);
  }
  EXPECT_EQ(finished_runs("Write-Flood"), 1u);
  expect_bounded_peak();
}

TEST_F(OutputBoundsTest, ScanPrintingBeyondItsBoundReportsAFailureInBoundedMemory) {
  answer("Get-Flood", {.stdout_bytes = "never seen\r\n", .stdout_flood_bytes = kFlood});
  start_and_join();
  json data = {{"typeId", "inventory"},
               {"execute", {{"command", "Get-Flood"}}},
               {"deviceId", setup_->device_id}};
  backend().push_frame({{"event", "socket_scan"}, {"data", data}, {"sign", "good"}});

  json sent;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& f : backend().frames("in", "socket_scan_result")) {
          const json results = json::parse(f["payload"]["data"].get<std::string>());
          if (!results.empty() && results[0].value("id", "") == "inventory") {
            EXPECT_TRUE(f["verdict"]["valid"].get<bool>());
            sent = results[0];
            return true;
          }
        }
        return false;
      },
      120s))
      << log();
  const std::string failure = "Standard output is larger than the 16777216 bytes accepted";
  EXPECT_EQ(sent["error"], failure);
  // The compressed wrapper carries the failure too, not a fragment of the output.
  EXPECT_LT(sent["result"].get<std::string>().size(), 1000u);
  EXPECT_EQ(finished_runs("Get-Flood"), 1u);
  EXPECT_TRUE(quarn::testing::wait_for_file_text(setup_->log_file(), failure, 5s));
  // A failed scan in its telemetry row.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& row :
             setup_->db.query("SELECT value FROM telemetry WHERE metric = 'Scan'")) {
          const json v = json::parse(row[0].value_or("{}"));
          if (v.value("type", "") == "inventory") return v["successful"] == false;
        }
        return false;
      },
      10s));
  expect_bounded_peak();
}

TEST_F(OutputBoundsTest, MetricsScriptPrintingBeyondItsBoundStoresNoStatsInBoundedMemory) {
  answer("\\Process(kiv-lumo-agent)\\% Processor Time",
         {.stdout_bytes = "{\"memory_mb\":1}\r\n", .stdout_flood_bytes = 64 * kMiB});
  start_agent();
  const auto posts = backend().wait_for("requests", {{"endpoint", "telemetry"}}, 1, 120s);
  ASSERT_TRUE(posts) << log();
  for (const auto& e : (*posts)[0]["json"]["events"]) {
    EXPECT_NE(e["metric"], "Stats") << e.dump().substr(0, 200);
  }
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(),
      "Failed to get system metrics: Standard output is larger than the 1048576 bytes accepted",
      5s));
  EXPECT_EQ(setup_->db.query_int("SELECT COUNT(*) FROM telemetry WHERE metric = 'Stats'"), 0);
  expect_bounded_peak();
}

}  // namespace
}  // namespace quarn
