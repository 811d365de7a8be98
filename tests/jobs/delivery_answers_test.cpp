// What result delivery and the metrics job keep, count and delete for each kind of answer the
// backend can give, on an in-memory backend: success statuses other than 200, redirects and
// "not modified" (never followed, never taken for a success), a connection closed after the
// request went out (the backend may or may not have the rows), and a refused connection.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jobs/metrics.h"
#include "jobs/task_notify.h"
#include "model/results/metric.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "store/db/telemetry_db.h"
#include "support/client/backend_device.h"
#include "support/core/scripted_random.h"
#include "support/core/standins.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::FakeHttpTransport;
using Answer = FakeHttpTransport::Answer;

constexpr const char* kDevice = "dvc_d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

struct AnswerCase {
  const char* name;
  Answer answer;
  bool accepted;         // the backend took the rows
  std::size_t requests;  // requests that reached the backend
  const char* error;     // the failure as delivery names it ("" when accepted)
};

std::vector<AnswerCase> delivery_cases() {
  return {
      {"200", FakeHttpTransport::reply(200), true, 1, ""},
      {"204 without a body", FakeHttpTransport::reply(204), true, 1, ""},
      {"202 whose body is not read", FakeHttpTransport::reply(202, "<html>queued</html>"), true, 1,
       ""},
      // Not delivered: the batch, then the row alone; each failed answer counts an attempt.
      {"304", FakeHttpTransport::reply(304), false, 2, "HttpError(304)"},
      {"302 not followed",
       FakeHttpTransport::reply(302, "", {{"Location", "https://elsewhere.invalid/"}}), false, 2,
       "HttpError(302)"},
      {"401", FakeHttpTransport::reply(401, R"({"error":"signature"})"), false, 2,
       "HttpError(401)"},
      {"closed without an answer", FakeHttpTransport::drop(), false, 2, "Unexpected"},
      // Nothing reached the backend: neither counted nor sent row by row.
      {"refused", FakeHttpTransport::refuse(), false, 0, "Offline"},
  };
}

TEST(DeliveryAnswersTest, EachAnswerKeepsOrDeletesTheRowsAndCountsAsItShould) {
  for (const auto& c : delivery_cases()) {
    SCOPED_TRACE(c.name);
    FakeHttpTransport http;
    http.set_default(c.answer);
    BackendDevice device(kDevice);
    const model::results::TaskResult result =
        model::results::CommandResult::create("A", "out", std::nullopt, 0);
    (void)store::db::task_life::queue("A", false, "Command");
    store::db::task_life::store_results({result});
    ASSERT_TRUE(store::db::task_life::finish({}, "A", store::db::tasks_db::TaskStatus::Done).ok());
    const std::string key = nlohmann::json::parse(*result.to_json())["idempotencyKey"];

    CaptureLogger logs;
    quarn::testing::ScriptedRandom no_stretch(0);
    jobs::NotifyOptions options;
    options.rng = &no_stretch;
    options.max_passes = 1;
    options.sleep = [](std::chrono::nanoseconds) -> core::Task<void> { co_return; };
    core::Runtime rt(2);
    rt.block_on(jobs::task_notify_loop(device.client(), std::move(options)));

    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.host, "backend.invalid");  // a redirect is never followed
      EXPECT_EQ(r.target, "/v1/devices/receiver/");
      const auto tasks = r.json()["tasks"];
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0]["idempotencyKey"], key);  // every try with the stored key
    }
    const auto rows = device.db().query("SELECT attempts FROM notifications");
    const auto status = device.db().query("SELECT status FROM task_track WHERE id = 'A'");
    if (c.accepted) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(status[0][0], "Notified");
      EXPECT_FALSE(logs.contains("Failed to send task"));
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0], c.requests == 0 ? "0" : "1");
      EXPECT_EQ(status[0][0], "Done");
      EXPECT_TRUE(logs.contains(logger::Level::Warn, std::string("Error: ") + c.error));
    }
  }
}

std::vector<AnswerCase> telemetry_cases() {
  return {
      {"200", FakeHttpTransport::reply(200), true, 1, ""},
      {"204", FakeHttpTransport::reply(204), true, 1, ""},
      {"302 not followed", FakeHttpTransport::reply(302, "moved"), false, 1,
       "Failed to post metrics: Error 302 posting to '/v1/devices/telemetry/'"},
      {"500", FakeHttpTransport::reply(500, R"({"error":"busy"})"), false, 1,
       "Failed to post metrics: Error 500 posting to '/v1/devices/telemetry/'"},
      {"closed without an answer", FakeHttpTransport::drop(), false, 1, "Failed to post metrics: "},
      {"refused", FakeHttpTransport::refuse(), false, 0, "Failed to post metrics: "},
  };
}

TEST(TelemetryAnswersTest, RowsAreDeletedOnlyOnceTheBackendAcceptedThem) {
  quarn::testing::Standins standins;
  standins.answer(quarn::testing::kPowerShellProgram,
                  {.stdout_bytes = R"({"memory_mb":12,"disk_mb":3,"cpu":0.5,"children_cpu":0,)"
                                   R"("uptime_as_hours":1})"});
  for (const auto& c : telemetry_cases()) {
    SCOPED_TRACE(c.name);
    FakeHttpTransport http;
    http.set_default(c.answer);
    BackendDevice device(kDevice);
    store::db::telemetry_db::insert(model::results::MetricKind::Task,
                                    R"({"type":"Command","status":"ok"})");

    CaptureLogger logs;
    core::Runtime rt(2);
    rt.block_on(jobs::run_metrics_cycle(device.client()));

    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].host, "backend.invalid");
      EXPECT_EQ(requests[0].target, "/v1/devices/telemetry/");
      // The row written before the cycle and the cycle's own measurement.
      EXPECT_EQ(requests[0].json()["events"].size(), 2u) << requests[0].body;
    }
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
