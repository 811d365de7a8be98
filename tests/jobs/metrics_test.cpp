#include "jobs/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/core/scripted_random.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using model::results::MetricEvent;
using model::results::MetricKind;
using Clock = std::chrono::system_clock;

TEST(MetricsPeriodTest, SettingIsClampedAndStretchedByUpToAFifth) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::optional<std::uint64_t> setting;
    std::chrono::seconds base;
  } cases[] = {
      {std::nullopt, 3600s}, {0, 120s},       {60, 120s},       {119, 120s},
      {120, 120s},           {121, 121s},     {3600, 3600s},    {14399, 14399s},
      {14400, 14400s},       {14401, 14400s}, {100000, 14400s}, {kMax, 14400s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? std::to_string(*c.setting) : std::string("unset"));
    EXPECT_EQ(period_base(c.setting), c.base);
    quarn::testing::ScriptedRandom lowest(0), highest(UINT64_MAX);
    EXPECT_EQ(metrics_period(c.setting, lowest), c.base);
    const auto fifth_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.base).count() / 5;
    EXPECT_EQ(lowest.last_bound(), static_cast<std::uint64_t>(fifth_ms));
    EXPECT_EQ(metrics_period(c.setting, highest), c.base + std::chrono::milliseconds(fifth_ms - 1));
  }
}

MetricEvent row(MetricKind kind, std::string value, int seconds_ago = 0) {
  return MetricEvent{kind, std::move(value),
                     Clock::time_point(std::chrono::seconds(1'700'000'000 - seconds_ago))};
}

TEST(MetricsAggregateTest, SocketAndStartRowsBecomeOneEventEachAndOthersPassUnchanged) {
  const Clock::time_point now(std::chrono::seconds(1'700'000'100));
  const MetricEvent task_new = row(MetricKind::Task, R"({"type":"command"})", 1);
  const MetricEvent task_old = row(MetricKind::Task, R"({"type":"install"})", 5);
  const MetricEvent stats = row(MetricKind::Stats, "{\"cpu\":1}\r\n");
  const struct {
    const char* name;
    std::map<MetricKind, std::vector<MetricEvent>> grouped;
    std::vector<MetricEvent> expected;
  } cases[] = {
      {"nothing stored: no events", {}, {}},
      {"empty groups give nothing",
       {{MetricKind::Socket, {}}, {MetricKind::Start, {}}, {MetricKind::Task, {}}},
       {}},
      {"3 attempts and 2 established",
       {{MetricKind::Socket,
         {row(MetricKind::Socket, "attempt"), row(MetricKind::Socket, "established"),
          row(MetricKind::Socket, "attempt"), row(MetricKind::Socket, "established"),
          row(MetricKind::Socket, "attempt")}}},
       {{MetricKind::Socket, R"({"attempted":3,"established":2})", now}}},
      {"only exact \"attempt\" counts as attempted",
       {{MetricKind::Socket,
         {row(MetricKind::Socket, "Attempt"), row(MetricKind::Socket, "attempt "),
          row(MetricKind::Socket, "")}}},
       {{MetricKind::Socket, R"({"attempted":0,"established":3})", now}}},
      {"three starts",
       {{MetricKind::Start,
         {row(MetricKind::Start, ""), row(MetricKind::Start, ""), row(MetricKind::Start, "")}}},
       {{MetricKind::Start, R"({"value":3})", now}}},
      {"two tasks stay two events with their own values and times, in the order read",
       {{MetricKind::Task, {task_new, task_old}}},
       {task_new, task_old}},
      {"every kind together",
       {{MetricKind::Stats, {stats}},
        {MetricKind::Task, {task_new, task_old}},
        {MetricKind::Start, {row(MetricKind::Start, "")}},
        {MetricKind::Socket, {row(MetricKind::Socket, "established")}}},
       {{MetricKind::Socket, R"({"attempted":0,"established":1})", now},
        {MetricKind::Start, R"({"value":1})", now},
        stats,
        task_new,
        task_old}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_events(c.grouped, now), c.expected);
  }
}

TEST(MetricsScriptTest, UsesCrLfAndPrintsTheFiveKeysAsCompactJson) {
  const std::string& script = metrics_script();
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  for (const char* text :
       {"$memory_mb = 0", "$children_cpu = @()", "C:\\ProgramData\\KIV", "-Name \"kiv-lumo-agent\"",
        "\\Process(kiv-lumo-agent)\\% Processor Time", "ParentProcessId = $($parent.Id)",
        "\"powershell|pwsh\"", "} finally {", "ConvertTo-Json -Compress",
        "uptime_as_hours =", "disk_mb =", "memory_mb =", "cpu =", "children_cpu ="}) {
    EXPECT_NE(script.find(text), std::string::npos) << text;
  }
}

TEST(MetricsOptionsTest, PeriodSeamTakesWholeMillisecondsAndSaysSoAtWarn) {
  const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> period;
    const char* log;
  } cases[] = {
      {"", std::nullopt, nullptr},
      {"1500", 1500ms, "Metrics are collected every 1500 ms (KIV_METRICS_PERIOD_MS)"},
      {"14400000", 14'400'000ms, "every 14400000 ms"},
      {"0", std::nullopt, "Ignoring KIV_METRICS_PERIOD_MS"},
      {"14400001", std::nullopt, "Ignoring KIV_METRICS_PERIOD_MS"},
      {"1.5", std::nullopt, "Ignoring KIV_METRICS_PERIOD_MS"},
      {"-5", std::nullopt, "Ignoring KIV_METRICS_PERIOD_MS"},
      {"99999999999999999999999", std::nullopt, "Ignoring KIV_METRICS_PERIOD_MS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ScopedEnv env("KIV_METRICS_PERIOD_MS", c.value);
    testing::CaptureLogger logs;
    const MetricsOptions options = default_metrics_options();
    EXPECT_EQ(options.period, c.period);
    if (c.log) {
      EXPECT_TRUE(logs.contains(logger::Level::Warn, c.log));
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

}  // namespace
}  // namespace quarn::jobs
