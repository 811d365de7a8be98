// The real agent in console mode against the local test backend, end to end over the websocket:
// registration, token, websocket and join; a signed Command task acknowledged; a cancellation
// whose two results reach the receiver; settings read and changed with signed acknowledgements
// (and the connection renewed); a migration acknowledged, restarted, reconnected under the new id
// and reported; refused and malformed frames ignored; the channel's error reply ending the session.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/db/settings_db.h"
#include "support/core/notify_socket.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SocketMessagesTest : public quarn::testing::AgentEndToEndTest {
 protected:
  SocketMessagesTest() : AgentEndToEndTest("tok-socket-messages") {}

  void SetUp() override {
    AgentEndToEndTest::SetUp();
    setup_->set("log_provider", "File");
    setup_->set("log_level", "TRACE");
  }

  // Frames the agent sent of `event` (at least `count`, waiting up to 15 s).
  json agent_frames(const std::string& event, std::size_t count = 1) {
    auto frames = backend().wait_for("frames", {{"direction", "in"}, {"event", event}}, count, 15s);
    EXPECT_TRUE(frames) << event << "\n" << log();
    return frames ? *frames : json::array();
  }
  void push(const json& options) { backend().push_frame(options); }
  std::string device() const { return setup_->device_id; }
};

TEST_F(SocketMessagesTest, ACommandTaskIsAcknowledgedRunAndItsResultDelivered) {
  const auto started = std::chrono::steady_clock::now();
  const json conn = start_and_join();
  const auto joined_after = std::chrono::steady_clock::now() - started;
  std::cout << "[ figures ] start to joined channel: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(joined_after).count()
            << " ms\n";
  EXPECT_EQ(conn["device_id"], device());
  EXPECT_EQ(backend().requests("register").size(), 1u);

  setup_->standins.answer(quarn::testing::kPowerShellProgram, {.stdout_bytes = "hello\r\n"});
  push({{"event", "task"},
        {"data",
         {{"id", "e2e-cmd-1"},
          {"isAsync", false},
          {"deviceId", device()},
          {"taskType", "Command"},
          {"execute", {{"command", "Write-Output hello"}}}}}});
  const json acks = agent_frames("task_ack");
  EXPECT_EQ(acks[0]["text"],
            R"({"event":"task_ack","payload":{"task_id":"e2e-cmd-1"},"ref":null,"topic":"device:)" +
                device() + R"("})");
  // Progress records come first; the command's result follows.
  std::optional<json> result;
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        std::this_thread::sleep_for(50ms);  // one control request per poll
        for (const auto& r : backend().requests("receiver")) {
          EXPECT_TRUE(r["signature"]["valid"].get<bool>());
          for (const auto& t : r["json"]["tasks"]) {
            if (t["resultType"] == "CommandResult") result = t;
          }
        }
        return result.has_value();
      },
      30s))
      << log();
  EXPECT_EQ((*result)["id"], "e2e-cmd-1");
  EXPECT_EQ((*result)["result"], "hello\r\n");
}

TEST_F(SocketMessagesTest, ACancellationDeliversTheTwoResultsWithTheirExactKeys) {
  start_and_join();
  // The target would run for a minute; the cancellation stops it.
  setup_->standins.answer(quarn::testing::kPowerShellProgram, {.delay_seconds = 60});
  push({{"event", "task"},
        {"data",
         {{"id", "e2e-long"},
          {"taskType", "Command"},
          {"execute", {{"command", "Start-Sleep 60"}}}}}});
  agent_frames("task_ack");
  ASSERT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(), "[sync_tasks_runner_loop] Executing task (e2e-long)", 20s));
  push(
      {{"event", "task"},
       {"data", {{"id", "e2e-cancel"}, {"taskType", "CancelTask"}, {"cancelTaskId", "e2e-long"}}}});
  const json acks = agent_frames("task_ack", 2);
  EXPECT_EQ(acks[1]["payload"], json({{"task_id", "e2e-cancel"}}));

  // Both results arrive at the receiver (after the target's progress records), in one request or
  // more.
  std::vector<nlohmann::ordered_json> results;
  for (int i = 0; i < 300 && results.size() < 2; ++i) {
    results.clear();
    for (const auto& r : backend().requests("receiver")) {
      EXPECT_EQ(r["path"], "/v1/devices/receiver/");
      const auto body = nlohmann::ordered_json::parse(r["body"].get<std::string>());
      for (const auto& t : body["tasks"]) {
        if (t["resultType"] == "InstallResult") results.push_back(t);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(results.size(), 2u) << backend().requests("receiver").dump(1) << log();
  const std::vector<std::string> keys = {
      "resultType", "id", "result", "timestamp", "pendingSync", "failedStepId", "idempotencyKey"};
  for (const auto& r : results) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.items()) names.push_back(k);
    EXPECT_EQ(names, keys) << r.dump();
    EXPECT_EQ(r["resultType"], "InstallResult");
    EXPECT_EQ(r["pendingSync"], false);
  }
  EXPECT_EQ(results[0]["id"], "e2e-long");
  EXPECT_EQ(results[0]["result"],
            nlohmann::ordered_json({{"errors", {"Operation was manually cancelled"}}}));
  EXPECT_EQ(results[1]["id"], "e2e-cancel");
  EXPECT_EQ(results[1]["result"], "success");
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(), "[sync_tasks_runner_loop] Task e2e-long was canceled", 10s));
}

TEST_F(SocketMessagesTest, SettingsAreReadAndChangedWithVerifiedRepliesAndTheConnectionRenewed) {
  start_and_join();
  const std::string private_key = *store::db::settings_db::get("device_keypair_pem");
  push({{"event", "get_settings"},
        {"data",
         {{"keys", {"device_keypair_pem", "log_level", "device_id", "has_registered_device_id"}},
          {"device_id", device()}}}});
  const json get_ack = agent_frames("get_settings_ack")[0];
  EXPECT_TRUE(get_ack["verdict"]["valid"].get<bool>()) << get_ack.dump();
  EXPECT_TRUE(get_ack["compact_sorted"].get<bool>());
  EXPECT_EQ(json::parse(get_ack["payload"]["data"].get<std::string>()),
            json({{"settings",
                   {{{"key", "log_level"}, {"value", "TRACE"}},
                    {{"key", "device_id"}, {"value", device()}}}}}));

  push({{"event", "set_settings"},
        {"data",
         {{"settings",
           {{{"key", "max_events"}, {"value", "50"}},
            {{"key", "proxy"}, {"value", "http://kivuser:Sub;Delim=Pw2@127.0.0.1:38889"}}}},
          {"device_id", device()}}}});
  const json set_ack = agent_frames("set_settings_ack")[0];
  EXPECT_TRUE(set_ack["verdict"]["valid"].get<bool>()) << set_ack.dump();
  EXPECT_EQ(json::parse(set_ack["payload"]["data"].get<std::string>()),
            json({{"settings", {{{"key", "max_events"}, {"value", "50"}}}}}));
  EXPECT_EQ(store::db::settings_db::get("max_events"), "50");
  // The session ended cleanly after writing the reply, and a new connection joined 5 to 6 s later.
  ASSERT_TRUE(backend().wait_for("connections", {{"joined", true}}, 2, 30s)) << log();
  const json conns = backend().connections();
  EXPECT_NE(conns[0]["closed_at"], nullptr);
  EXPECT_NE(log().find("Reloading new config and reconnecting "), std::string::npos);
  // The frame is logged at TRACE and its settings at INFO, the proxy's password masked in both.
  EXPECT_EQ(log().find("Sub;Delim=Pw2"), std::string::npos) << log();
  EXPECT_NE(log().find("http://***@127.0.0.1:38889"), std::string::npos) << log();

  for (const auto& f : backend().frames("in")) {
    EXPECT_EQ(f.value("text", std::string()).find(private_key.substr(0, 40)), std::string::npos);
  }
}

// The backend's settings go through the rules of the command line, and what it sends the agent
// is its text, not the agent's: a refused value, a frame that does not read, a reply, each is
// logged escaped, and no line of the log is one that the text tries to write.
TEST_F(SocketMessagesTest, TheBackendsTextIsLoggedEscapedAndForgesNoLine) {
  start_and_join();
  const std::string forged = "2026-01-01T00:00:00.000Z [INFO] -> forged line";
  push({{"raw", "{not json\r\n" + forged + "\x1b[2J"}});
  push({{"event", "set_settings"},
        {"data",
         {{"settings",
           {{{"key", "release_channel"}, {"value", ".."}},
            {{"key", "dorvale_url"}, {"value", "https://h/\r" + forged}},
            {{"key", "sockets_url"}, {"value", "https://h/\xc2\x85" + forged}},
            {{"key", "max_events\n" + forged}, {"value", "5"}}}},
          {"device_id", device()}}}});
  // The frames are handled in order: the last refusal's line shows they all were.
  ASSERT_TRUE(
      quarn::testing::wait_for_file_text(setup_->log_file(), "Invalid key: max_events", 15s))
      << log();
  const std::string text = log();
  for (const std::string& line : std::vector<std::string>{
           "Error setting release_channel: Invalid release_channel, expects a text other than "
           "'.' and '..', got: ..",
           "Error setting dorvale_url: Invalid url, expects a valid url, got: https://h/\\r" +
               forged,
           "Error setting sockets_url: Invalid url, expects a valid url, got: "
           "https://h/\\u{85}" +
               forged,
           "Error setting max_events\\n" + forged + ": Invalid key: max_events\\n" + forged,
           "Unknown message in socket: '{not json\\r\\n" + forged + "\\x1b[2J' Err: ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // (The agent's own records may span lines, its PowerShell scripts for one.)
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000Z")) << line;
    if (line.find("forged line") != std::string::npos) {
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(store::db::settings_db::get("release_channel"));
  EXPECT_EQ(backend().connections().size(), 1u);  // nothing stored: no renewal
}

// The WARN and ERROR lines of a log, each cut to 300 characters.
std::string warnings(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos) {
      out += line.substr(0, 300) + "\n";
    }
  }
  return out;
}

// An unsigned challenge answer nested far deeper than any stack, read while the log shows it:
// the agent refuses it like any unreadable answer and keeps running.
TEST_F(SocketMessagesTest, ADeeplyNestedChallengeAnswerIsRefusedAndTheAgentKeepsRunning) {
  constexpr std::size_t kDepth = 300'000;
  std::string deep = R"({"challengeToken":"tok-deep-secret","x":)";
  deep.append(kDepth, '[');
  deep.append(kDepth, ']');
  deep += '}';
  backend().script("auth_challenge", {{"status", 200}, {"body", deep}});
  auto options = setup_->options();
  agent_.emplace(std::move(options));
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        return log().find(
                   "Auth challenge response's body: {\"challengeToken\":\"***\",\"x\":[[[") !=
               std::string::npos;
      },
      60s))
      << agent_->stderr_text();
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        return log().find("Error connecting: Unable to parse auth challenge: ") !=
               std::string::npos;
      },
      30s))
      << warnings(log());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent_->running()) << agent_->stderr_text();
  EXPECT_EQ(log().find("tok-deep-secret"), std::string::npos);
}

TEST_F(SocketMessagesTest, AMigrationAcknowledgesRestartsReconnectsUnderTheNewIdAndReportsSuccess) {
  // The service manager: with NOTIFY_SOCKET pointing at it, the agent's self-restart ends the
  // process so that the manager (here, the test) starts it again.
  quarn::testing::NotifySocket manager;
  const std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", manager.path()}};
  start_and_join(0, env);
  const std::string old_id = device();
  // An id with characters that mean something in a query, a form and a header: it must travel
  // encoded everywhere and arrive as it is.
  const std::string new_id = "dvc_e2e+new&device_id=dvc_other;x=1 y";
  // The backend moves the device's key to the new id.
  backend().control("devices", {{"device_id", new_id}, {"copy_from", old_id}});
  push({{"event", "migrate_device"}, {"data", {{"new_device_id", new_id}, {"device_id", old_id}}}});

  const json pending = agent_frames("migrate_device_ack")[0];
  EXPECT_TRUE(pending["verdict"]["valid"].get<bool>()) << pending.dump();
  EXPECT_EQ(json::parse(pending["payload"]["data"].get<std::string>()),
            json({{"device_id", old_id},
                  {"event", "Starting migration"},
                  {"new_device_id", new_id},
                  {"status", "pending"}}));
  // The self-restart ends the process for the service manager to start it again.
  EXPECT_EQ(agent_->wait_for_exit(30s), 75) << log();
  EXPECT_EQ(store::db::settings_db::get("new_device_id"), new_id);

  const json conn = start_and_join(1, env);
  EXPECT_EQ(conn["device_id"], new_id);
  // The first handled frame completes the migration.
  push({{"event", "smart_scans"}, {"data", {{"type", "scans"}, {"scans", json::array()}}}});
  const json done = agent_frames("migrate_device_ack", 2)[1];
  EXPECT_TRUE(done["verdict"]["valid"].get<bool>()) << done.dump();
  EXPECT_EQ(done["topic"], "device:" + new_id);
  EXPECT_EQ(json::parse(done["payload"]["data"].get<std::string>()),
            json({{"device_id", new_id},
                  {"event", "Migration successful"},
                  {"new_device_id", new_id},
                  {"status", "success"}}));
  EXPECT_EQ(store::db::settings_db::get("device_id"), new_id);
  EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  EXPECT_NE(log().find("Purging database for migration to device_id: " + new_id),
            std::string::npos);
}

TEST_F(SocketMessagesTest, RefusedAndMalformedFramesAreDroppedAndAnErrorReplyEndsTheSession) {
  start_and_join();
  const json task = {
      {"id", "e2e-refused"}, {"taskType", "Command"}, {"execute", {{"command", "x"}}}};
  json foreign = task;
  foreign["deviceId"] = "dvc_someoneelse";
  push({{"event", "task"}, {"data", task}, {"sign", "bad"}});
  push({{"event", "task"}, {"data", task}, {"sign", "wrong_key"}});
  push({{"event", "task"}, {"data", foreign}});
  push({{"raw", R"({"event":"task","topic":"x","payload":{"data":"{}"}})"}});
  push({{"raw", "{not json"}});
  push({{"raw", R"({"event":"phx_reply","topic":"t","payload":{"status":"Error"},"ref":null})"}});
  // A good task behind them: its acknowledgement shows they were all handled, in order.
  push({{"event", "task"},
        {"data", {{"id", "e2e-ok"}, {"taskType", "Command"}, {"execute", {{"command", "x"}}}}}});
  const json acks = agent_frames("task_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["payload"], json({{"task_id", "e2e-ok"}}));
  const std::string text = log();
  EXPECT_NE(
      text.find("Failure reading task from socket message: signature is not valid for the message"),
      std::string::npos);
  EXPECT_NE(
      text.find("Failure reading task from socket message: Failed to verify: invalid deviceId"),
      std::string::npos);
  EXPECT_NE(text.find("Unknown message in socket: '{not json' Err: "), std::string::npos);
  EXPECT_NE(text.find("Unknown message in socket: "
                      "'{\"event\":\"task\",\"topic\":\"x\",\"payload\":{\"data\":\"{}\"}}' Err: "
                      "missing field `signature`"),
            std::string::npos)
      << text;
  EXPECT_EQ(backend().connections().size(), 1u);  // "Error" is not "error": the session went on

  const std::string error_reply =
      R"({"event":"phx_reply","payload":{"response":{"reason":"boom"},"status":"error"},"ref":"9","topic":"device:)" +
      device() + "\"}";
  push({{"raw", error_reply}});
  ASSERT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(), "Message receiver, Error in socket: " + error_reply, 15s))
      << log();
  // A failure ending: the connection is dropped and the next attempt waits 60 to 140 s.
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] {
        std::this_thread::sleep_for(50ms);
        return !backend().connections()[0]["closed_at"].is_null();
      },
      10s));
  EXPECT_TRUE(quarn::testing::wait_for_file_text(setup_->log_file(), "Reconnect in ", 10s));
  const std::string after = log();
  const auto at = after.rfind("Reconnect in ");
  ASSERT_NE(at, std::string::npos);
  const double seconds = std::stod(after.substr(at + 13));
  EXPECT_GE(seconds, 60.0);
  EXPECT_LT(seconds, 140.0);
}

}  // namespace
}  // namespace quarn
