// The received-task cache against a real store and a fake task fetch: queueing and caching,
// the give-up rules (three execution attempts, three retryable fetch failures, a failure that is
// not retried, a signature issue), unknown tasks, and the asynchronous batches.

#include "client/tasks_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "model/results/shared_command_structs.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::client::tasks_cache {
namespace {

using backend::DorvaleClientError;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;
using FetchResult = core::Result<std::vector<model::Task>, DorvaleClientError>;

model::Task make_task(const std::string& id, model::EnumTask kind, bool is_async = false) {
  model::Task t;
  t.id = id;
  t.is_async = is_async;
  t.kind = std::move(kind);
  return t;
}
model::Task command(const std::string& id, bool is_async = false,
                    const std::string& script = "dir") {
  return make_task(id, model::Command{model::DefaultShell{script}}, is_async);
}
model::Task install(const std::string& id) {
  model::package::Package p;
  p.name = "pkg";
  return make_task(id, model::Install{p});
}

// The backend as the runners see it: answers queued by the test, calls recorded.
class FakeFetch {
 public:
  void answer(FetchResult r) { answers_.push_back(std::move(r)); }
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }

  FetchTasks fn() {
    return [this](std::vector<std::string> ids) { return respond(std::move(ids)); };
  }

 private:
  core::Task<FetchResult> respond(std::vector<std::string> ids) {
    calls_.push_back(std::move(ids));
    if (answers_.empty()) co_return core::fail(DorvaleClientError::network("no scripted answer"));
    FetchResult r = std::move(answers_.front());
    answers_.pop_front();
    co_return r;
  }

  std::deque<FetchResult> answers_;
  std::vector<std::vector<std::string>> calls_;
};

class TasksCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear(); }
  void TearDown() override { testing::clear(); }

  // A queued row without a cached body (as after a restart).
  void queue_row(const model::Task& t) {
    ASSERT_TRUE(store::db::task_life::queue(t.id, t.is_async, t.kind.name()).ok());
  }
  void set_attempts(const std::string& id, int n) {
    db_.exec("UPDATE task_track SET attempts = " + std::to_string(n) + " WHERE id = '" + id + "'");
  }
  std::string status(const std::string& id) {
    auto rows = db_.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  // The stored results of a task.
  std::vector<model::results::TaskResult> results(const std::string& id) {
    std::vector<model::results::TaskResult> out;
    for (const auto& row : db_.query("SELECT result_body FROM notifications WHERE task_id = '" +
                                     id + "' ORDER BY rowid")) {
      auto r = model::results::TaskResult::deserialize(row[0].value_or(""));
      EXPECT_TRUE(r.ok());
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }
  std::optional<model::Task> next_sync() { return rt_.block_on(next_sync_task(fake_.fn())); }
  std::optional<std::vector<model::Task>> next_async() {
    return rt_.block_on(next_async_tasks(fake_.fn()));
  }

  core::Runtime rt_{1};
  TempDatabase db_;
  FakeFetch fake_;
};

// ---- insert / remove ----

TEST_F(TasksCacheTest, InsertQueuesTheRowThenCachesTheBody) {
  CaptureLogger logs(logger::Level::Debug);
  auto first = insert(command("t1", true));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(db_.query("SELECT status, type, is_async FROM task_track WHERE id = 't1'"),
            (std::vector<std::vector<std::optional<std::string>>>{{"Queued", "Command", "1"}}));
  EXPECT_TRUE(testing::is_cached("t1"));
  EXPECT_FALSE(logs.contains("already in"));

  // Known row, body still cached: both lines, and the newer body wins.
  auto again = insert(command("t1", true, "newer"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "Task t1 already in the db"));
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "Task t1 already in the cache"));
  auto batch = next_async();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(std::get<model::Command>(batch->front().kind.value()).execute.command, "newer");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(TasksCacheTest, InsertWithAFailingStoreCachesNothing) {
  db_.exec("DROP TABLE task_track");
  auto inserted = insert(command("t1"));
  EXPECT_FALSE(inserted.ok());
  EXPECT_FALSE(testing::is_cached("t1"));
}

TEST_F(TasksCacheTest, RemoveDropsTheBodySoTheRunnerFetchesIt) {
  ASSERT_TRUE(insert(command("t1")).ok());
  remove("t1");
  remove("never-there");
  EXPECT_EQ(testing::cached_count(), 0u);
  fake_.answer(std::vector<model::Task>{command("t1")});
  auto next = next_sync();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(fake_.calls(), (std::vector<std::vector<std::string>>{{"t1"}}));
}

// ---- next_sync_task ----

TEST_F(TasksCacheTest, CachedBodyIsTakenOutWithoutAFetch) {
  EXPECT_FALSE(next_sync().has_value());  // nothing queued
  ASSERT_TRUE(insert(command("t1")).ok());
  auto next = next_sync();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "t1");
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(testing::cached_count(), 0u);
}

TEST_F(TasksCacheTest, ThirdExecutionAttemptGivesEveryKindUpWithoutAskingTheBackend) {
  struct Case {
    model::Task task;
    const char* result_kind;  // null: the task ends without a result
  } cases[] = {
      {install("install"), "InstallResult"},
      {command("command"), "CommandResult"},
      {make_task("selfdestruct", model::SelfDestruct{}), nullptr},
      {make_task("cancel", model::CancelTask{"x"}), nullptr},
      {make_task("upgrade", model::Upgrade{"5.12.0", "ab", "https://x/a.msi"}), nullptr},
  };
  // Each case's row is the oldest queued one only once the rows before it have left the queue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task.id);
    ASSERT_TRUE(insert(c.task).ok());
    set_attempts(c.task.id, 3);
    EXPECT_FALSE(next_sync().has_value());
    EXPECT_EQ(status(c.task.id), "Failed");
    EXPECT_FALSE(testing::is_cached(c.task.id));
    auto stored = results(c.task.id);
    if (c.result_kind == nullptr) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind_name(), c.result_kind);
    if (const auto* r = std::get_if<model::results::InstallResult>(&stored[0].value())) {
      EXPECT_EQ(r->result.error_texts(),
                std::vector<std::string>{"Retried unsuccessfully too many times"});
      EXPECT_FALSE(r->pending_sync);
    } else {
      const auto& cr = std::get<model::results::CommandResult>(stored[0].value());
      EXPECT_EQ(cr.error, std::optional<std::string>("Retried unsuccessfully too many times"));
      EXPECT_EQ(cr.result.value_or(""), "");  // no result text (written as "")
      EXPECT_EQ(cr.status_code, std::nullopt);
    }
  }
  // A kind name this agent does not know (a row of another version) is given up the same way.
  ASSERT_TRUE(store::db::task_life::queue("other", false, "Script").ok());
  set_attempts("other", 3);
  EXPECT_FALSE(next_sync().has_value());
  EXPECT_EQ(status("other"), "Failed");
  EXPECT_TRUE(results("other").empty());
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(TasksCacheTest, ThreeNetworkFailuresInARowGiveTheTaskUp) {
  queue_row(command("t1"));
  CaptureLogger logs;
  for (int i = 0; i < 3; ++i) {
    fake_.answer(core::fail(DorvaleClientError::network("connection refused")));
    EXPECT_FALSE(next_sync().has_value());
    if (i < 2) {
      EXPECT_EQ(status("t1"), "Queued");
      EXPECT_EQ(testing::fetch_attempts("t1"), std::optional<std::uint8_t>(i + 1));
    }
  }
  EXPECT_EQ(status("t1"), "Failed");
  EXPECT_EQ(testing::fetch_attempts("t1"), std::nullopt);
  auto stored = results("t1");
  ASSERT_EQ(stored.size(), 1u);
  const auto& r = std::get<model::results::InstallResult>(stored[0].value());  // even for a Command
  ASSERT_EQ(r.result.error_texts().size(), 1u);
  EXPECT_EQ(r.result.error_texts()[0],
            "Network connection issue encountered: Network error: connection refused");
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(
        logs.contains(logger::Level::Error,
                      "Failed to fetch task t1: Network error: connection refused (retry: true, "
                      "fetch_attempts: " +
                          std::to_string(n) + ", execution_attempts: 0)"));
  }
}

TEST_F(TasksCacheTest, FetchFailuresThatAreNotRetriedEndTheTaskAtOnce) {
  struct Case {
    const char* id;
    DorvaleClientError error;
    const char* status;
    std::string message;
  } cases[] = {
      {"sig", DorvaleClientError::verification(net::sigv4::VerifyError::InvalidSignature),
       "SignatureIssue", "Cryptographic signature verification failed"},
      {"parse", DorvaleClientError::parsing("missing field `id`"), "Failed",
       "Parsing error: missing field `id`"},
      {"signing", DorvaleClientError::signing("x"), "Failed", "Signing error: x"},
      {"url", DorvaleClientError::url_construction("bad"), "Failed", "URL construction error: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    queue_row(command(c.id));
    fake_.answer(core::fail(c.error));
    EXPECT_FALSE(next_sync().has_value());
    EXPECT_EQ(status(c.id), c.status);
    auto stored = results(c.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(std::get<model::results::InstallResult>(stored[0].value()).result.error_texts(),
              std::vector<std::string>{c.message});
  }
}

TEST_F(TasksCacheTest, RetryableFailuresKeepTheRowAndASuccessClearsTheCount) {
  queue_row(command("t1"));
  fake_.answer(core::fail(DorvaleClientError::verification(net::sigv4::VerifyError::MissingDate)));
  fake_.answer(core::fail(DorvaleClientError::http("tasks: t1, error: busy", 503)));
  fake_.answer(std::vector<model::Task>{command("t1")});
  EXPECT_FALSE(next_sync().has_value());
  EXPECT_FALSE(next_sync().has_value());
  EXPECT_EQ(testing::fetch_attempts("t1"), std::optional<std::uint8_t>(2));
  auto next = next_sync();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "t1");
  EXPECT_EQ(testing::fetch_attempts("t1"), std::nullopt);
  EXPECT_TRUE(results("t1").empty());
}

TEST_F(TasksCacheTest, TaskTheBackendDoesNotKnowIsDeletedWithoutAResult) {
  queue_row(command("t1"));
  fake_.answer(std::vector<model::Task>{});
  CaptureLogger logs;
  EXPECT_FALSE(next_sync().has_value());
  EXPECT_TRUE(logs.contains(logger::Level::Warn, "Task t1 not found"));
  EXPECT_EQ(status("t1"), "<no row>");
  EXPECT_TRUE(results("t1").empty());
}

// ---- next_async_tasks ----

TEST_F(TasksCacheTest, BatchHoldsCachedBodiesInRowOrderThenFetchedOnes) {
  ASSERT_TRUE(insert(command("a1", true)).ok());
  queue_row(command("a2", true));
  ASSERT_TRUE(insert(command("a3", true)).ok());
  queue_row(command("a4", true));
  queue_row(command("sync", false));
  fake_.answer(std::vector<model::Task>{command("a2", true)});
  CaptureLogger logs;
  auto batch = next_async();
  ASSERT_TRUE(batch.has_value());
  std::vector<std::string> ids;
  for (const auto& t : *batch) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3", "a2"}));
  EXPECT_EQ(fake_.calls(), (std::vector<std::vector<std::string>>{{"a2", "a4"}}));
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Task a4 not found"));
  EXPECT_EQ(status("a4"), "<no row>");
  EXPECT_EQ(status("sync"), "Queued");
}

TEST_F(TasksCacheTest, BatchFetchFailureCountsPerTaskAndGivesUpAtTheThird) {
  queue_row(command("a1", true));
  queue_row(command("a2", true));
  set_attempts("a2", 3);
  CaptureLogger logs;
  for (int i = 0; i < 3; ++i) {
    fake_.answer(core::fail(DorvaleClientError::network("timed out")));
    EXPECT_FALSE(next_async().has_value());
  }
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Failed to fetch async tasks: Network error: timed out (retry: true)"));
  // a2 was given up for its attempts before any fetch; a1 after three failed fetches.
  EXPECT_EQ(fake_.calls(), (std::vector<std::vector<std::string>>{{"a1"}, {"a1"}, {"a1"}}));
  EXPECT_EQ(status("a1"), "Failed");
  EXPECT_EQ(status("a2"), "Failed");
  EXPECT_EQ(results("a1").size(), 1u);
  EXPECT_EQ(results("a2").size(), 1u);

  queue_row(command("a3", true));
  fake_.answer(
      core::fail(DorvaleClientError::verification(net::sigv4::VerifyError::InvalidSignature)));
  EXPECT_FALSE(next_async().has_value());
  EXPECT_EQ(status("a3"), "SignatureIssue");
}

// ---- failure summaries ----

TEST(TaskFailureTest, FromClientError) {
  struct Case {
    DorvaleClientError error;
    TaskFailure expected;
  } cases[] = {
      {DorvaleClientError::network("refused"),
       {"Network connection issue encountered: Network error: refused", true, false}},
      {DorvaleClientError::verification(net::sigv4::VerifyError::InvalidSignature),
       {"Cryptographic signature verification failed", false, true}},
      {DorvaleClientError::verification(net::sigv4::VerifyError::InvalidCredentialsSignature),
       {"Network issue encountered - missing or invalid response headers", true, false}},
      {DorvaleClientError::verification(net::sigv4::VerifyError::MissingAuthorization),
       {"Network issue encountered - missing or invalid response headers", true, false}},
      {DorvaleClientError::http("tasks: a, error: x", 500),
       {"HTTP 500 error: tasks: a, error: x", true, false}},
      {DorvaleClientError::signing("s"), {"Signing error: s", false, false}},
      {DorvaleClientError::parsing("p"), {"Parsing error: p", false, false}},
      {DorvaleClientError::url_construction("u"), {"URL construction error: u", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(TaskFailure::from_client_error(c.error), c.expected);
  }
}

}  // namespace
}  // namespace quarn::client::tasks_cache
