// Result delivery against the local test backend (the real signed request, the backend's
// verdict and recording), with the pauses recorded instead of slept: batches, the waits after
// them, the row-by-row fallback with its per-task ordering, the attempt limit and the
// replacement record, an unreachable backend, and the clean-up of old task rows.

#include "jobs/task_notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/db/notify_db.h"
#include "store/db/queries.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/client/backend_device.h"
#include "support/core/scripted_random.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using model::results::CommandResult;
using model::results::InstallResult;
using model::results::Outcome;
using model::results::ProgressEvent;
using model::results::TaskResult;
using nlohmann::json;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::TestBackend;

constexpr const char* kDevice = "dvc_c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

// Draws 0 every time: every wait is its base value exactly.
class TaskNotifyTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    backend().reset();
    device_.emplace(backend(), kDevice, /*tls=*/false);
  }
  void TearDown() override { device_.reset(); }

  NotifyOptions options(bool stretch = false) {
    NotifyOptions o;
    o.sleep = [this](std::chrono::nanoseconds d) -> core::Task<void> {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d);
      co_return;
    };
    if (!stretch) o.rng = &no_stretch_;
    return o;
  }
  void run_passes(std::uint64_t passes, bool stretch = false) {
    NotifyOptions o = options(stretch);
    o.max_passes = passes;
    rt_.block_on(task_notify_loop(device_->client(), std::move(o)));
  }
  std::vector<std::chrono::nanoseconds> take_pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(pauses_, {});
  }

  // Stores results (each with its task row, Done) and gives their idempotency keys in order.
  std::vector<std::string> store(const std::vector<TaskResult>& results) {
    std::vector<std::string> keys;
    for (const auto& r : results) {
      (void)store::db::task_life::queue(r.id(), false, "Command");
      const auto before = store::db::queries::count("SELECT count(*) FROM notifications", {});
      store::db::task_life::store_results({r});  // a failure is only logged: the row count shows it
      EXPECT_EQ(store::db::queries::count("SELECT count(*) FROM notifications", {}).value_or(0),
                before.value_or(0) + 1);
      // Done once; a task's later results find it ended, and its status stays.
      EXPECT_TRUE(
          store::db::task_life::finish({}, r.id(), store::db::tasks_db::TaskStatus::Done).ok());
      keys.push_back(json::parse(*r.to_json())["idempotencyKey"]);
    }
    return keys;
  }
  // The results of every receiver request so far, one list per request.
  std::vector<json> posted() {
    std::vector<json> out;
    for (const auto& r : backend().requests("receiver")) {
      EXPECT_TRUE(r["signature"]["valid"].get<bool>()) << r.dump();
      out.push_back(r["json"]["tasks"]);
    }
    return out;
  }
  // The row's attempts; -1 once the row is gone.
  std::int64_t attempts_of(const std::string& key) {
    const auto rows = device_->db().query(
        "SELECT attempts FROM notifications WHERE result_body LIKE '%" + key + "%'");
    return rows.empty() ? -1 : std::stoll(*rows[0][0]);
  }

  std::optional<BackendDevice> device_;
  core::Runtime rt_{2};
  quarn::testing::ScriptedRandom no_stretch_{0};
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(TaskNotifyTest, TwoHundredFiftyResultsGoOutAsHundredHundredFifty) {
  std::vector<TaskResult> results;
  for (int i = 0; i < 250; ++i) {
    results.push_back(CommandResult::create("t" + std::to_string(i), "out", std::nullopt, 0));
  }
  const auto keys = store(results);
  run_passes(3, /*stretch=*/true);

  const auto requests = posted();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 100u);
  EXPECT_EQ(requests[1].size(), 100u);
  EXPECT_EQ(requests[2].size(), 50u);
  std::vector<std::string> received;
  for (const auto& list : requests) {
    for (const auto& r : list) received.push_back(r["idempotencyKey"]);
  }
  EXPECT_EQ(received, keys);  // every result once, oldest first, with its stored key

  const auto pauses = take_pauses();
  ASSERT_EQ(pauses.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_GE(pauses[i], 60s);
    EXPECT_LT(pauses[i], 72s);
  }
  EXPECT_GE(pauses[2], 1s);
  EXPECT_LT(pauses[2], 1200ms);
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM task_track WHERE status = 'Notified'"),
            250);
}

TEST_F(TaskNotifyTest, ARefusingBackendGetsEachTasksOldestRowAloneUntilItIsReplaced) {
  backend().set_default("receiver", {{"status", 500}, {"body", "down"}});
  const auto keys = store({ProgressEvent::create("A", "step 1", "s1", std::nullopt),
                           ProgressEvent::create("A", "step 2", "s2", std::nullopt),
                           InstallResult::create("A", Outcome::success(), false),
                           CommandResult::create("B", "out", std::nullopt, 0)});
  CaptureLogger logs;
  run_passes(1);
  // The batch, then A's oldest row and B's row alone; A's later rows wait for a later pass.
  auto requests = posted();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].size(), 4u);
  ASSERT_EQ(requests[1].size(), 1u);
  EXPECT_EQ(requests[1][0]["idempotencyKey"], keys[0]);
  ASSERT_EQ(requests[2].size(), 1u);
  EXPECT_EQ(requests[2][0]["idempotencyKey"], keys[3]);
  EXPECT_EQ(attempts_of(keys[0]), 1);
  EXPECT_EQ(attempts_of(keys[1]), 0);
  EXPECT_EQ(attempts_of(keys[2]), 0);
  EXPECT_EQ(attempts_of(keys[3]), 1);
  // 1 s doubled before the fallback, doubled again after each failed row, kept for the next pass.
  EXPECT_EQ(take_pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 8s}));
  EXPECT_TRUE(
      logs.contains(logger::Level::Warn,
                    "Failed to send task results, setting polling interval with exponential "
                    "backoff. Next attempt in 2s. Error: HttpError(500)"));
  EXPECT_TRUE(logs.contains(logger::Level::Warn,
                            "Failed to send task A results, setting polling interval with "
                            "exponential backoff. Next attempt in 4s. Error: HttpError(500)"));

  // Nine more passes: the counted rows reach 10 attempts.
  run_passes(9);
  EXPECT_EQ(attempts_of(keys[0]), 10);
  EXPECT_EQ(attempts_of(keys[3]), 10);
  EXPECT_EQ(attempts_of(keys[1]), 0);
  const auto waits = take_pauses();
  EXPECT_EQ(waits.back(), 300s);

  // The next pass gives them up: the progress event is dropped, B's result is replaced.
  logs.clear();
  run_passes(1);
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Can't consume notification, will be dropped: ProgressEvent("));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Can't consume notification, will be dropped: CommandResult("));
  EXPECT_EQ(attempts_of(keys[0]), -1);  // gone
  const auto rows = device_->db().query("SELECT result_body FROM notifications ORDER BY ROWID");
  ASSERT_EQ(rows.size(), 3u);  // A's two later rows and B's replacement
  const json replacement = json::parse(*rows[2][0]);
  EXPECT_EQ(replacement["resultType"], "CommandResult");
  EXPECT_EQ(replacement["id"], "B");
  EXPECT_EQ(replacement["error"], "Failed to notify");
  EXPECT_EQ(replacement["result"], "");
  EXPECT_TRUE(replacement["statusCode"].is_null());
  EXPECT_NE(replacement["idempotencyKey"], keys[3]);
  EXPECT_EQ(device_->db().query("SELECT status FROM task_track WHERE id = 'B'")[0][0], "Failed");
  // A's second row is now its oldest and is tried alone.
  EXPECT_EQ(attempts_of(keys[1]), 1);
}

TEST_F(TaskNotifyTest, AnInstallResultGivenUpIsReplacedByAFailure) {
  const auto keys = store({InstallResult::create("I", Outcome::success(), true)});
  device_->db().exec("UPDATE notifications SET attempts = 10");
  run_passes(1);
  // The replacement is a new row, left for the next pass.
  const auto rows = device_->db().query("SELECT result_body FROM notifications");
  ASSERT_EQ(rows.size(), 1u);
  const json replacement = json::parse(*rows[0][0]);
  EXPECT_EQ(replacement["id"], "I");
  EXPECT_EQ(replacement["result"], json({{"errors", {"Failed to notify"}}}));
  EXPECT_EQ(replacement["pendingSync"], false);
  // The rows read were all dropped: an empty list was still posted.
  const auto requests = posted();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], json::array());
  run_passes(1);
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(device_->db().query("SELECT status FROM task_track WHERE id = 'I'")[0][0], "Notified");
}

TEST_F(TaskNotifyTest, ASuccessfulSingleSendResetsTheWaitAndKeepsTheStoredKey) {
  backend().script("receiver", {{"status", 503}, {"body", "busy"}}, 2);  // the batch, then A1
  const auto keys = store({CommandResult::create("A", "1", std::nullopt, 0),
                           CommandResult::create("A", "2", std::nullopt, 0),
                           CommandResult::create("B", "1", std::nullopt, 0)});
  run_passes(1);
  EXPECT_EQ(take_pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 1s, 1s}));
  auto requests = posted();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2][0]["idempotencyKey"], keys[2]);
  EXPECT_EQ(attempts_of(keys[0]), 1);
  EXPECT_EQ(attempts_of(keys[2]), -1);  // delivered and deleted
  // The next pass sends A's rows in order, the first one again with its own key.
  run_passes(1);
  requests = posted();
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(requests[3].size(), 2u);
  EXPECT_EQ(requests[3][0]["idempotencyKey"], keys[0]);
  EXPECT_EQ(requests[3][1]["idempotencyKey"], keys[1]);
  EXPECT_EQ(requests[1][0]["idempotencyKey"], keys[0]);
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM notifications"), 0);
}

TEST_F(TaskNotifyTest, AnUnreachableBackendIsNeitherFallenBackOnNorCounted) {
  device_->set("dorvale_url",
               "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/");
  device_->rebuild_client();
  const auto keys = store({CommandResult::create("A", "1", std::nullopt, 0),
                           CommandResult::create("B", "1", std::nullopt, 0)});
  CaptureLogger logs;
  run_passes(11);
  EXPECT_EQ(take_pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s, 16s, 32s, 64s, 128s,
                                                                  256s, 300s, 300s, 300s}));
  EXPECT_EQ(attempts_of(keys[0]), 0);
  EXPECT_EQ(attempts_of(keys[1]), 0);
  EXPECT_TRUE(logs.contains(logger::Level::Warn, "Next attempt in 300s. Error: Offline"));
  EXPECT_FALSE(logs.contains("Failed to fallback_notify"));
  EXPECT_TRUE(backend().requests("receiver").empty());
}

TEST_F(TaskNotifyTest, ThePassWaitsStayBackedOffUntilASendSucceeds) {
  backend().script("receiver", {{"status", 500}}, 2);  // the batch and its single row
  store({CommandResult::create("A", "1", std::nullopt, 0)});
  run_passes(3);
  // Failure: 2 s, 4 s after the row, 4 s; the next pass succeeds: about 1 s; an empty pass keeps
  // it.
  EXPECT_EQ(take_pauses(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 4s, 1s, 1s}));
}

TEST_F(TaskNotifyTest, AStoreThatCannotBeReadIsLoggedAndTheWaitKept) {
  device_->db().exec("DROP TABLE notifications");
  CaptureLogger logs;
  run_passes(2);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to read the database: "));
  EXPECT_EQ(take_pauses(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(TaskNotifyTest, CleanupKeepsTheNewestThousandNotifiedRowsOnly) {
  device_->db().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO task_track (id, is_async, status, type) "
      "SELECT 'n' || i, 0, 'Notified', 'Command' FROM n");
  for (const char* status : {"Done", "Failed", "Queued", "InProgress"}) {
    device_->db().exec(
        std::string("INSERT INTO task_track (id, is_async, status, type) VALUES ('") + status +
        "', 0, '" + status + "', 'Command')");
  }
  CaptureLogger logs;
  NotifyOptions o = options(/*stretch=*/true);
  o.max_passes = 2;
  rt_.block_on(task_cleanup(std::move(o)));
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM task_track WHERE status = 'Notified'"),
            1000);
  EXPECT_EQ(device_->db().query_int("SELECT MIN(CAST(substr(id, 2) AS INTEGER)) FROM task_track "
                                    "WHERE status = 'Notified'"),
            201);
  EXPECT_EQ(device_->db().query_int("SELECT COUNT(*) FROM task_track WHERE status != 'Notified'"),
            4);
  EXPECT_EQ(logs.count("[polling::task_cleanup] Cleaning up old tasks from database"), 2u);
  const auto pauses = take_pauses();
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], pauses[1]);  // drawn once
  EXPECT_GE(pauses[0], 21'600s);
  EXPECT_LT(pauses[0], 25'920s);
}

TEST(NotifyOptionsTest, ThePauseCapComesFromTheEnvironmentWhenItIsAWholeNumber) {
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> cap;
  };
  const Case cases[] = {{"250", 250ms},           {"300000", 300s},      {"0", std::nullopt},
                        {"300001", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
                        {"-5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    quarn::testing::ScopedEnv env("KIV_NOTIFY_MAX_PAUSE_MS", c.value);
    EXPECT_EQ(default_notify_options().max_pause, c.cap);
  }
}

}  // namespace
}  // namespace quarn::jobs

// What result delivery keeps, counts and deletes for each kind of answer the backend can give, on
// an in-memory backend: success statuses other than 200, redirects and "not modified" (never
// followed, never taken for a success), a connection closed after the request went out (the
// backend may or may not have the rows), and a refused connection.
namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::FakeHttpTransport;
using Answer = FakeHttpTransport::Answer;

constexpr const char* kAnswersDevice = "dvc_d0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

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
    BackendDevice device(kAnswersDevice);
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

}  // namespace
}  // namespace quarn::jobs
