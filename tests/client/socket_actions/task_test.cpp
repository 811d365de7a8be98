// Accepting a task received over the websocket: the durable queue row, the tasks cache, the
// background-download queue and the acknowledgement; and carrying out a cancellation.

#include "client/socket_actions/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/tasks_cache.h"
#include "support/client/session_records.h"
#include "support/logger/capture_logger.h"

namespace quarn::client::socket_actions {
namespace {

using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::SessionRecords;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

model::Task read_task(const std::string& text) {
  auto t = model::Task::deserialize(text);
  EXPECT_TRUE(t) << t.error().display();
  return t ? *t : model::Task{};
}

constexpr const char* kDeviceId = "dvc_00112233445566778899aabbccddeeff";

std::string ack_of(const std::string& id) {
  return R"({"event":"task_ack","payload":{"task_id":")" + id +
         R"("},"ref":null,"topic":"device:dvc_00112233445566778899aabbccddeeff"})";
}

class AcceptTaskTest : public ::testing::Test {
 protected:
  void accept(const model::Task& task) {
    h_.runtime.block_on(
        accept_task(task, kDeviceId, h_.sender(), h_.cancel_tx(), h_.downloads_tx()));
  }
  Rows task_rows() {
    return h_.db.query("SELECT id, is_async, status, type FROM task_track ORDER BY ROWID");
  }

  SessionRecords h_;
};

TEST_F(AcceptTaskTest, EveryKindIsStoredQueuedForDownloadAndAcknowledged) {
  const std::string install =
      R"({"id":"t-i","isAsync":true,"taskType":"Install","package":{"name":"App","packageVersionId":"pv",)"
      R"("steps":[],"version":"1"}})";
  struct Case {
    std::string text;
    std::string id;
    std::string type;
    std::string is_async;
  };
  const Case cases[] = {
      {install, "t-i", "Install", "1"},
      {R"({"id":"t-c","taskType":"Command","execute":{"command":"Get-Date"}})", "t-c", "Command",
       "0"},
      {R"({"id":"t-s","taskType":"SelfDestruct","guid":null})", "t-s", "SelfDestruct", "0"},
      {R"({"id":"t-u","taskType":"Upgrade","latestVersion":"6.0.0","latestVersionHash":"ab",)"
       R"("latestVersionUrl":"https://x/a.msi"})",
       "t-u", "Upgrade", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const model::Task task = read_task(c.text);
    accept(task);
    const Rows rows =
        h_.db.query("SELECT is_async, status, type FROM task_track WHERE id = '" + c.id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.is_async);
    EXPECT_EQ(rows[0][1], "Queued");
    EXPECT_EQ(rows[0][2], c.type);
    EXPECT_TRUE(tasks_cache::testing::is_cached(c.id));
    const auto lists = h_.downloads();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0], task);
    EXPECT_EQ(h_.sent(), std::vector<std::string>{ack_of(c.id)});
  }
}

TEST_F(AcceptTaskTest, AKnownTaskIsAcknowledgedAgainButNotDownloadedTwice) {
  const model::Task task =
      read_task(R"({"id":"t1","taskType":"Command","execute":{"command":"a"}})");
  accept(task);
  EXPECT_EQ(h_.downloads().size(), 1u);
  // The backend sends it again, with another body: the row stays, the cache takes the new body.
  const model::Task again =
      read_task(R"({"id":"t1","taskType":"Command","execute":{"command":"b"}})");
  accept(again);
  EXPECT_TRUE(h_.downloads().empty());
  EXPECT_EQ(h_.sent(), (std::vector<std::string>{ack_of("t1"), ack_of("t1")}));
  EXPECT_EQ(task_rows().size(), 1u);
}

// With the background download gone, a task is still stored and acknowledged; its files are
// fetched when it runs, and the log says so.
TEST_F(AcceptTaskTest, WithoutTheBackgroundDownloadATaskIsStillTakenAndThatIsSaid) {
  CaptureLogger logs;
  auto closed = [this] {
    auto [tx, rx] = core::make_queue<std::vector<model::Task>>(h_.runtime.executor());
    return tx;  // its receiver goes here: the queue is closed
  }();
  const model::Task task =
      read_task(R"({"id":"t-d","taskType":"Command","execute":{"command":"a"}})");
  h_.runtime.block_on(accept_task(task, kDeviceId, h_.sender(), h_.cancel_tx(), closed));
  EXPECT_EQ(task_rows(), (Rows{{"t-d", "0", "Queued", "Command"}}));
  EXPECT_EQ(h_.sent(), std::vector<std::string>{ack_of("t-d")});
  EXPECT_TRUE(logs.contains(
      logger::Level::Warn,
      "The background download has ended; the files of task t-d are fetched when it runs"));
}

TEST_F(AcceptTaskTest, ACancellationStoresBothResultsStopsTheTargetAndIsNeverQueued) {
  // The target is queued and cached; the cancellation is for it.
  accept(read_task(R"({"id":"t9","taskType":"Command","execute":{"command":"sleep"}})"));
  (void)h_.downloads();
  (void)h_.sent();
  accept(read_task(R"({"id":"c1","taskType":"CancelTask","cancelTaskId":"t9"})"));

  EXPECT_FALSE(tasks_cache::testing::is_cached("t9"));
  EXPECT_EQ(h_.cancelled(), std::vector<std::string>{"t9"});
  EXPECT_TRUE(h_.downloads().empty());
  EXPECT_EQ(h_.sent(), std::vector<std::string>{ack_of("c1")});
  // No row for the cancellation itself; the target is Failed.
  const Rows rows = task_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "t9");
  EXPECT_EQ(rows[0][2], "Failed");

  const Rows results = h_.db.query("SELECT result_body FROM notifications ORDER BY ROWID");
  ASSERT_EQ(results.size(), 2u);
  const json failed = json::parse(*results[0][0]);
  EXPECT_EQ(failed["resultType"], "InstallResult");
  EXPECT_EQ(failed["id"], "t9");
  EXPECT_EQ(failed["result"], json({{"errors", {"Operation was manually cancelled"}}}));
  EXPECT_EQ(failed["pendingSync"], false);
  const json done = json::parse(*results[1][0]);
  EXPECT_EQ(done["resultType"], "InstallResult");
  EXPECT_EQ(done["id"], "c1");
  EXPECT_EQ(done["result"], "success");
  EXPECT_EQ(done["pendingSync"], false);
  EXPECT_NE(failed["idempotencyKey"], done["idempotencyKey"]);
}

TEST_F(AcceptTaskTest, ACancellationOfAnUnknownTaskStillRecordsBothResults) {
  accept(read_task(R"({"id":"c2","taskType":"CancelTask","cancelTaskId":"nobody"})"));
  EXPECT_EQ(h_.db.query_int("SELECT COUNT(*) FROM notifications"), 2);
  EXPECT_EQ(h_.db.query_int("SELECT COUNT(*) FROM task_track"), 0);
  EXPECT_EQ(h_.cancelled(), std::vector<std::string>{"nobody"});
  EXPECT_EQ(h_.sent(), std::vector<std::string>{ack_of("c2")});
}

TEST_F(AcceptTaskTest, ATaskThatCannotBeStoredIsNeitherDownloadedNorAcknowledged) {
  h_.db.exec("DROP TABLE task_track");
  CaptureLogger logs;
  accept(read_task(R"({"id":"t1","taskType":"Command","execute":{"command":"a"}})"));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Unable to insert task track, id: t1, error: "));
  EXPECT_FALSE(tasks_cache::testing::is_cached("t1"));
  EXPECT_TRUE(h_.downloads().empty());
  EXPECT_TRUE(h_.sent().empty());
}

TEST_F(AcceptTaskTest, AClosedQueueLosesOnlyTheAcknowledgement) {
  h_.close_outgoing();
  CaptureLogger logs;
  accept(read_task(R"({"id":"t1","taskType":"Command","execute":{"command":"a"}})"));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to queue task ack"));
  EXPECT_EQ(task_rows().size(), 1u);
  EXPECT_TRUE(tasks_cache::testing::is_cached("t1"));
  EXPECT_EQ(h_.downloads().size(), 1u);
}

TEST(TaskAckFrameTest, IsCompactWithSortedKeysAndEscapesTheId) {
  EXPECT_EQ(task_ack_frame("t1", "dvc_1"),
            R"({"event":"task_ack","payload":{"task_id":"t1"},"ref":null,"topic":"device:dvc_1"})");
  EXPECT_EQ(task_ack_frame("a\"b", "d\\"),
            R"({"event":"task_ack","payload":{"task_id":"a\"b"},"ref":null,"topic":"device:d\\"})");
}

}  // namespace
}  // namespace quarn::client::socket_actions

namespace quarn::client::socket_actions {
namespace {

// The exact text of the frame: the backend reads it byte for byte, so any change of key order,
// spacing or escaping is a fault.
TEST(ChannelFrameText, TaskAcknowledgements) {
  struct Case {
    const char* name;
    std::string task_id;
    std::string device_id;
    std::string frame;
  } cases[] = {
      {"plain", "t1", "dvc_1",
       R"({"event":"task_ack","payload":{"task_id":"t1"},"ref":null,"topic":"device:dvc_1"})"},
      {"quote and backslash", "a\"b", "d\\",
       R"({"event":"task_ack","payload":{"task_id":"a\"b"},"ref":null,"topic":"device:d\\"})"},
      {"control characters", std::string("a\x01\tb\x1f\x7f", 6), "d",
       R"({"event":"task_ack","payload":{"task_id":"a\u0001\tb\u001f)"
       "\x7f"
       R"("},"ref":null,"topic":"device:d"})"},
      {"UTF-8 kept, slash not escaped", "\xC3\xA9/\xF0\x9F\x98\x80", "d",
       "{\"event\":\"task_ack\",\"payload\":{\"task_id\":\"\xC3\xA9/\xF0\x9F\x98\x80\"},"
       "\"ref\":null,\"topic\":\"device:d\"}"},
      {"ill-formed UTF-8, one replacement per maximal invalid part", "a\xFF\xE0\x80z\xE2\x82",
       "d\xC3",
       "{\"event\":\"task_ack\",\"payload\":{\"task_id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "z\xEF\xBF\xBD\"},\"ref\":null,\"topic\":\"device:d\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_actions::task_ack_frame(c.task_id, c.device_id), c.frame);
  }
}

}  // namespace
}  // namespace quarn::client::socket_actions
