/*
 * Tests the metrics job's timing, aggregation, collection script, environment override and upload
 * rules. The period is clamped from the stored setting and then stretched by a random extra,
 * driven here with a scripted random source so the least and most stretch can be checked exactly.
 * Stored telemetry rows grouped by kind go through build_events to become the events sent, and
 * run_metrics_cycle posts them to an in-memory backend. That cycle deletes the rows only when the
 * backend accepts them.
 */
#include "jobs/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/results/metric.h"
#include "store/db/telemetry_db.h"
#include "support/client/backend_device.h"
#include "support/core/scripted_random.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using model::results::MetricEvent;
using model::results::MetricKind;
using Clock = std::chrono::system_clock;

// Setting is in seconds and clamped to 120…14,400 s; unset falls back to 3,600 s. The largest
// uint64 still clamps to 14,400 s instead of overflowing.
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
    // The two extreme draws: the expectations below read a draw as capped at one below the bound,
    // so 0 gives no stretch and UINT64_MAX gives the most.
    quarn::testing::ScriptedRandom lowest(0), highest(UINT64_MAX);
    EXPECT_EQ(metrics_period(c.setting, lowest), c.base);
    // The stretch bound is a fifth of the base in whole milliseconds, e.g. 3,600 s gives 720,000
    // ms, so the longest period is 3,600 s + 719,999 ms.
    const auto fifth_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.base).count() / 5;
    EXPECT_EQ(lowest.last_bound(), static_cast<std::uint64_t>(fifth_ms));
    EXPECT_EQ(metrics_period(c.setting, highest), c.base + std::chrono::milliseconds(fifth_ms - 1));
  }
}

// Event times are fixed seconds before 1,700,000,000 s so that they differ from `now` (100 s
// later) and show which events keep their own time.
MetricEvent row(MetricKind kind, std::string value, int seconds_ago = 0) {
  return MetricEvent{kind, std::move(value),
                     Clock::time_point(std::chrono::seconds(1'700'000'000 - seconds_ago))};
}

// Socket rows fold into one event counting values exactly "attempt" as attempted and every other
// value as established. Start rows fold into one count. Both take `now` as their time, and an
// empty group yields no event at all.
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
  // The "every kind together" case fixes the output order: Socket, Start, then the remaining kinds
  // in their stored order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_events(c.grouped, now), c.expected);
  }
}

// The script is checked only for CRLF line ends and for fragments that must appear, not run.
TEST(MetricsScriptTest, UsesCrLfAndPrintsTheFiveKeysAsCompactJson) {
  const std::string& script = metrics_script();
  // Every LF must follow a CR; a LF at index 0 fails as well.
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

// KIV_METRICS_PERIOD_MS overrides the period in whole milliseconds from 1 to 14,400,000 (the
// 14,400 s ceiling). Empty means unset and logs nothing. Zero, out of range, fractional, negative
// or overflowing text is ignored with a warning.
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
    // The options are read while the scoped variable is set, so each case sees only its own value.
    const MetricsOptions options = default_metrics_options();
    EXPECT_EQ(options.period, c.period);
    if (c.log) {
      EXPECT_TRUE(logs.contains(logger::Level::Warn, c.log));
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

// What the metrics job keeps and deletes for each kind of answer the backend can give, on an
// in-memory backend: redirects are never followed nor taken for a success, and a connection closed
// or refused keeps the rows.
struct TelemetryAnswer {
  // One backend answer scenario and what the cycle must do about it.
  const char* name;
  quarn::testing::FakeHttpTransport::Answer answer;
  bool accepted;         // the backend took the rows
  std::size_t requests;  // requests that reached the backend
  const char* error;     // the failure logged ("" when accepted)
};

// Only 2xx answers count as accepted. A refused connection never reaches the backend, so it
// records zero requests, while a dropped one still counts one.
std::vector<TelemetryAnswer> telemetry_cases() {
  return {
      {"200", quarn::testing::FakeHttpTransport::reply(200), true, 1, ""},
      {"204", quarn::testing::FakeHttpTransport::reply(204), true, 1, ""},
      {"302 not followed", quarn::testing::FakeHttpTransport::reply(302, "moved"), false, 1,
       "Failed to post metrics: Error 302 posting to '/v1/devices/telemetry/'"},
      {"500", quarn::testing::FakeHttpTransport::reply(500, R"({"error":"busy"})"), false, 1,
       "Failed to post metrics: Error 500 posting to '/v1/devices/telemetry/'"},
      {"closed without an answer", quarn::testing::FakeHttpTransport::drop(), false, 1,
       "Failed to post metrics: "},
      {"refused", quarn::testing::FakeHttpTransport::refuse(), false, 0,
       "Failed to post metrics: "},
  };
}

TEST(TelemetryAnswersTest, RowsAreDeletedOnlyOnceTheBackendAcceptedThem) {
  quarn::testing::Standins standins;
  standins.answer(quarn::testing::kPowerShellProgram,
                  {.stdout_bytes = R"({"memory_mb":12,"disk_mb":3,"cpu":0.5,"children_cpu":0,)"
                                   R"("uptime_as_hours":1})"});
  for (const auto& c : telemetry_cases()) {
    SCOPED_TRACE(c.name);
    quarn::testing::FakeHttpTransport http;
    http.set_default(c.answer);
    quarn::testing::BackendDevice device("dvc_d0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
    store::db::telemetry_db::insert(model::results::MetricKind::Task,
                                    R"({"type":"Command","status":"ok"})");

    quarn::testing::CaptureLogger logs;
    core::Runtime rt(2);
    // Each case gets a fresh transport, device and runtime, so requests and rows do not carry
    // over.
    rt.block_on(run_metrics_cycle(device.client()));

    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].host, "backend.invalid");
      EXPECT_EQ(requests[0].target, "/v1/devices/telemetry/");
      // The row written before the cycle and the cycle's own measurement.
      EXPECT_EQ(requests[0].json()["events"].size(), 2u) << requests[0].body;
    }
    // On any failure both rows stay for a later cycle; on acceptance none remain.
    const auto left = device.db().query_int("SELECT COUNT(*) FROM telemetry");
    if (c.accepted) {
      EXPECT_EQ(left, 0);
    } else {
      EXPECT_EQ(left, 2);
      EXPECT_TRUE(logs.contains(logger::Level::Error, c.error));
    }
  }
}

}  // namespace
}  // namespace quarn::jobs
