// The socket-message handler on real frames signed by a test backend key: dispatch of the nine
// kinds, refused and unreadable frames leaving no trace, the settings requests with their signed
// acknowledgements and renewal, the migration start, scans waiting for a permit, and the
// channel's error replies.

#include "jobs/socket_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/socket_actions/migrate_device.h"
#include "client/tasks_cache.h"
#include "store/db/settings_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/jobs/handler_harness.h"
#include "support/logger/capture_logger.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::HandlerHarness;
using quarn::testing::kPowerShellProgram;
using quarn::testing::Standins;
using quarn::testing::wait_until;
using Kind = HandlerOutcome::Kind;

constexpr const char* kDevice = HandlerHarness::kDeviceId;

std::string with_device(const std::string& body_prefix, const std::string& key = "device_id") {
  return body_prefix + ",\"" + key + "\":\"" + kDevice + "\"}";
}

class SocketHandlerTest : public ::testing::Test {
 protected:
  // Frames that reached the outgoing queue, parsed.
  std::vector<json> sent_json() {
    std::vector<json> out;
    for (const auto& text : h_.sent()) out.push_back(json::parse(text));
    return out;
  }
  // Asserts that a frame is a valid signed reply of `event` and gives its data.
  json reply_data(const json& frame, const std::string& event) {
    EXPECT_EQ(frame["event"], event);
    EXPECT_EQ(frame["topic"], std::string("device:") + kDevice);
    EXPECT_TRUE(frame["ref"].is_null());
    EXPECT_EQ(quarn::testing::check_signed_reply(frame, h_.device_public_key(), kDevice), "");
    return json::parse(frame["payload"]["data"].get<std::string>());
  }
  // Nothing of a frame's effects: no row, no result, no reply, no download, no cancellation.
  void expect_no_trace() {
    EXPECT_EQ(h_.db.query_int("SELECT COUNT(*) FROM task_track"), 0);
    EXPECT_EQ(h_.db.query_int("SELECT COUNT(*) FROM notifications"), 0);
    EXPECT_TRUE(h_.sent().empty());
    EXPECT_TRUE(h_.downloads().empty());
    EXPECT_TRUE(h_.cancelled().empty());
    EXPECT_EQ(client::tasks_cache::testing::cached_count(), 0u);
    EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  }

  // What `start_migration` to "dvc_new" did with its restart.
  struct MigrationRun {
    int restarts = 0;
    std::optional<std::string> stored_at_restart;  // the new id as stored when it restarted
  };
  MigrationRun start_migration_to_new_id() {
    MigrationRun run;
    client::socket_actions::RestartAgent restart = [&run]() -> core::Task<core::Status> {
      ++run.restarts;
      run.stored_at_restart = store::db::settings_db::get("new_device_id");
      co_return core::Status();
    };
    const model::settings::MigrateDevice request{"dvc_new", kDevice};
    h_.runtime.block_on(
        client::socket_actions::start_migration(request, *h_.client, h_.sender(), restart));
    return run;
  }

  // A console-mode agent: no service manager to restart it.
  quarn::testing::ScopedEnv no_service_manager_{"NOTIFY_SOCKET", ""};
  HandlerHarness h_;
};

TEST_F(SocketHandlerTest, ATaskFrameIsStoredAndAcknowledged) {
  const std::string data =
      R"({"id":"t1","isAsync":false,"taskType":"Command","execute":{"command":"Get-Date"}})";
  EXPECT_EQ(h_.handle(h_.frame("task", data)).kind, Kind::Continue);
  EXPECT_EQ(h_.sent(),
            std::vector<std::string>{
                R"({"event":"task_ack","payload":{"task_id":"t1"},"ref":null,"topic":"device:)" +
                std::string(kDevice) + R"("})"});
  EXPECT_EQ(
      h_.db.query_int("SELECT COUNT(*) FROM task_track WHERE id = 't1' AND status = 'Queued'"), 1);
  EXPECT_EQ(h_.downloads().size(), 1u);
}

TEST_F(SocketHandlerTest, AnyFrameThatFailsItsCheckLeavesNoTrace) {
  const std::string other = "dvc_ffffffffffffffffffffffffffffffff";
  const std::string task = R"({"id":"t1","taskType":"Command","execute":{"command":"c"})";
  const std::string update =
      R"({"latest_version":"9.0.0","latest_version_hash":"h","latest_version_url":"u")";
  const std::string scan = R"({"typeId":"s","execute":{"command":"c"})";
  const std::string schedule = R"({"intervalSeconds":5,"typeId":"s","execute":{"command":"c"})";
  const std::string smart = R"({"type":"scans","scans":[])";
  const std::string get = R"({"keys":["log_level"])";
  const std::string set = R"({"settings":[{"key":"log_level","value":"DEBUG"}])";
  const std::string migrate = R"({"new_device_id":"dvc_new")";
  struct Case {
    const char* event;
    std::string body;  // without its closing brace
    const char* id_key;
    std::string line_start;  // the handler's ERROR line
    bool detail;             // the line carries the error text
  };
  const Case cases[] = {
      {"task", task, "deviceId", "Failure reading task from socket message: ", true},
      {"update", update, "device_id",
       "Failure to verify or decode update message from socket message", false},
      {"socket_scan", scan, "deviceId", "Failure to verify or decode scan from socket message ",
       true},
      {"socket_scan_schedule", schedule, "deviceId",
       "Failure to verify or decode scan schedule from socket message ", true},
      {"smart_scans", smart, "device_id",
       "Failure to verify or decode smart scan from socket message ", true},
      {"get_settings", get, "device_id",
       "Failure to verify or decode get_setting message from socket message", false},
      {"set_settings", set, "device_id",
       "Failure to verify or decode set_setting message from socket message", false},
      {"migrate_device", migrate, "device_id", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string good = c.body + ",\"" + c.id_key + "\":\"" + kDevice + "\"}";
    const std::string foreign = c.body + ",\"" + c.id_key + "\":\"" + other + "\"}";
    struct Variant {
      const char* name;
      std::string frame;
      std::string error;
    };
    std::string bad_signature = h_.backend.sign(good);
    bad_signature[0] = bad_signature[0] == 'a' ? 'b' : 'a';
    const Variant variants[] = {
        {"bad signature", h_.backend.frame_with_signature(c.event, good, bad_signature),
         "signature is not valid for the message"},
        {"short signature", h_.backend.frame_with_signature(c.event, good, bad_signature.substr(1)),
         "credentials' signature is not valid"},
        {"other device", h_.frame(c.event, foreign), "Failed to verify: invalid deviceId"},
        {"body not read", h_.frame(c.event, "[1,"), ""},
    };
    for (const auto& v : variants) {
      SCOPED_TRACE(v.name);
      CaptureLogger logs;
      EXPECT_EQ(h_.handle(v.frame).kind, Kind::Continue);
      expect_no_trace();
      // The handler's own line, at ERROR under the socket job's target.
      bool found = false;
      for (const auto& r : logs.records()) {
        if (r.target != "quarn::threads::sockets") continue;
        EXPECT_EQ(r.level, logger::Level::Error);
        EXPECT_EQ(r.message.rfind(c.line_start, 0), 0u) << r.message;
        if (c.detail && !v.error.empty()) {
          EXPECT_EQ(r.message, c.line_start + v.error);
        } else if (!c.detail) {
          EXPECT_EQ(r.message, c.line_start);
        }
        found = true;
      }
      EXPECT_TRUE(found);
      // Signature and device-id refusals add the verification's own line.
      EXPECT_EQ(logs.count("Failed to verify: "),
                v.error.empty() ? 0u : (c.detail && v.error.rfind("Failed", 0) == 0 ? 2u : 1u));
    }
  }
}

TEST_F(SocketHandlerTest, UnreadableFramesAreLoggedWithTheirTextAndIgnored) {
  const char* frames[] = {
      "not json at all",
      R"({"topic":"device:x","event":"phx_close","payload":{},"ref":null})",
      R"({"topic":"device:x","event":"Task","payload":{"data":"{}","signature":"00"},"ref":null})",
      R"({"topic":"device:x","Event":"task","payload":{"data":"{}","signature":"00"}})",
      R"({"topic":"device:x","event":"task","payload":{"data":"{}"}})",
      "",
  };
  for (const char* frame : frames) {
    SCOPED_TRACE(frame);
    CaptureLogger logs;
    EXPECT_EQ(h_.handle(frame).kind, Kind::Continue);
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Error);
    EXPECT_EQ(records[0].target, "quarn::threads::sockets");
    EXPECT_EQ(records[0].message.rfind(
                  "Unknown message in socket: '" + std::string(frame) + "' Err: ", 0),
              0u)
        << records[0].message;
    expect_no_trace();
  }
}

// The accepted join (the reply carrying the join's ref) is logged at INFO: the line that tells a
// person the agent is connected. No other reply is logged.
TEST_F(SocketHandlerTest, OnlyAnErrorStatusReplyEndsTheSession) {
  struct Case {
    const char* frame;
    bool error;
    const char* info = nullptr;
  };
  const Case cases[] = {
      {R"({"topic":"device:x","event":"phx_reply","payload":{"status":"error","response":{"reason":"x"}},"ref":"1"})",
       true},
      {R"({"event":"phx_reply","topic":"t","payload":{"status":"Error"},"ref":null})", false},
      {R"({"event":"phx_reply","topic":"t","payload":{"status":"ok","response":{}},"ref":"2"})",
       false},
      {R"({"event":"phx_reply","topic":"t","payload":null,"ref":null})", false},
      {R"({"event":"phx_reply","topic":"t"})", false},
      {R"({"event":"phx_reply","topic":"device:dvc_1","payload":{"status":"ok","response":{}},"ref":"device1"})",
       false, "Connected: joined the channel device:dvc_1"},
      {R"({"event":"phx_reply","topic":"device:dvc_1","payload":{"status":"error"},"ref":"device1"})",
       true},
      {R"({"event":"phx_reply","topic":"device:dvc_1","payload":null,"ref":"device1"})", false},
      {R"({"event":"phx_reply","topic":"device:dvc_1","payload":{"status":"ok"},"ref":null})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    CaptureLogger logs;
    const HandlerOutcome outcome = h_.handle(c.frame);
    if (c.error) {
      EXPECT_EQ(outcome.kind, Kind::Error);
      EXPECT_EQ(outcome.error_text, std::string("Error in socket: ") + c.frame);
    } else {
      EXPECT_EQ(outcome.kind, Kind::Continue);
    }
    if (c.info == nullptr) {
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Info);
    EXPECT_EQ(records[0].target, "quarn::threads::sockets");
    EXPECT_EQ(records[0].message, c.info);
  }
}

// The backend's text in a log line or in the session's error, whether the frame is read or not,
// signed or not, is shown escaped: a line break or an escape sequence in it starts no line of
// its own.
TEST_F(SocketHandlerTest, TheBackendsTextIsShownEscaped) {
  const std::string forged = "2026-01-01 00:00:00 [INFO] -> forged";
  struct Case {
    std::string frame;
    std::string logged;      // the one record's message, from its start
    std::string error = "";  // the session's error, when the frame ends it
  };
  const Case cases[] = {
      {"not json\r\n" + forged + "\x1b[2J",
       "Unknown message in socket: 'not json\\r\\n" + forged + "\\x1b[2J' Err: "},
      // The reader's error quotes the frame's (decoded) text.
      {R"({"topic":"t","event":"x\n)" + forged + R"(","payload":{},"ref":null})",
       "Unknown message in socket: '{\"topic\":\"t\",\"event\":\"x\\n" + forged +
           "\",\"payload\":{},\"ref\":null}' Err: unknown variant `x\\n" + forged + "`"},
      // A signed task whose kind does not read: the refusal's reason quotes it.
      {h_.frame("task", R"({"id":"t1","taskType":"C\n)" + forged + R"(","execute":{}})"),
       "Failure reading task from socket message: unknown variant `C\\n" + forged + "`"},
      {R"({"event":"phx_reply","topic":"device:dvc_1\n)" + forged +
           R"(","payload":{"status":"ok","response":{}},"ref":"device1"})",
       "Connected: joined the channel device:dvc_1\\n" + forged},
      {"{\"event\":\"phx_reply\",\n\"topic\":\"t\",\"payload\":{\"status\":\"error\"},\"ref\":"
       "\"1\"}",
       "",
       "Error in socket: {\"event\":\"phx_reply\",\\n\"topic\":\"t\",\"payload\":{\"status\":"
       "\"error\"},\"ref\":\"1\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    CaptureLogger logs;
    const HandlerOutcome outcome = h_.handle(c.frame);
    EXPECT_EQ(outcome.error_text, c.error);
    EXPECT_EQ(outcome.error_text.find_first_of("\r\n\x1b"), std::string::npos);
    const auto records = logs.records();
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.rfind(c.logged, 0), 0u) << records[0].message;
    EXPECT_EQ(records[0].message.find_first_of("\r\n\x1b"), std::string::npos)
        << records[0].message;
  }
}

// The backend's settings go through the rules of the command line, "." and ".." as release
// channel included; each refusal is logged with the key and the value escaped.
TEST_F(SocketHandlerTest, SetSettingsRefusesWithTheRulesOfTheCommandLineAndLogsEscaped) {
  ASSERT_TRUE(store::db::settings_db::set("release_channel", "beta").ok());
  const std::string forged = "2026-01-01 00:00:00 [INFO] -> forged";
  CaptureLogger logs;
  const std::vector<model::settings::SettingsKeyValue> entries = {
      {"release_channel", std::string("..")},
      {"release_channel", std::string(".")},
      {"dorvale_url", "https://h/\r" + forged},
      {"sockets_url", "https://h/\xc2\x85" + forged},
      {"release_channel",
       "beta\xc2\x9b"
       "2J" +
           forged},
      {"download_location", std::string("/etc")},
      {"max_events\n" + forged, std::string("5")},
  };
  EXPECT_TRUE(apply_socket_settings(entries).empty());
  EXPECT_EQ(store::db::settings_db::get("release_channel"), "beta");
  EXPECT_FALSE(store::db::settings_db::get("dorvale_url"));
  EXPECT_FALSE(store::db::settings_db::get("sockets_url"));
  const std::vector<std::string> lines = {
      "Error setting release_channel: Invalid release_channel, expects a text other than '.' "
      "and '..', got: ..",
      "Error setting release_channel: Invalid release_channel, expects a text other than '.' "
      "and '..', got: .",
      "Error setting dorvale_url: Invalid url, expects a valid url, got: https://h/\\r" + forged,
      // A C1 control is a control character: the URL does not read, the channel is no text.
      "Error setting sockets_url: Invalid url, expects a valid url, got: https://h/\\u{85}" +
          forged,
      "Error setting release_channel: Invalid release_channel, expects a text without control "
      "characters, got: beta\\u{9b}2J" +
          forged,
      // A refused location has its one text here; only the command line adds the reason.
      "Error setting download_location: Invalid download location, expects absolute path, got: "
      "/etc",
      "Error setting max_events\\n" + forged + ": Invalid key: max_events\\n" + forged,
  };
  const auto records = logs.records();
  ASSERT_EQ(records.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(records[i].level, logger::Level::Error);
    EXPECT_EQ(records[i].message, lines[i]);
  }
  // Other texts of dots are channels like any.
  EXPECT_EQ(apply_socket_settings(
                {{"release_channel", std::string("...")}, {"release_channel", std::string("v1.2")}})
                .size(),
            2u);
  EXPECT_EQ(store::db::settings_db::get("release_channel"), "v1.2");
}

TEST_F(SocketHandlerTest, UpdateOffersBecomeUpgradeTasksWithoutAcknowledgement) {
  const std::string base =
      R"({"latest_version":"VERSION","latest_version_hash":"ab","latest_version_url":"u"})";
  for (const char* version : {"5.11.9", "5.0.0", "six"}) {
    std::string data = base;
    data.replace(data.find("VERSION"), 7, version);
    EXPECT_EQ(h_.handle(h_.frame("update", data)).kind, Kind::Continue);
  }
  expect_no_trace();
  std::string data = base;
  data.replace(data.find("VERSION"), 7, "5.12.0");
  EXPECT_EQ(h_.handle(h_.frame("update", data)).kind, Kind::Continue);
  EXPECT_EQ(h_.db.query_int("SELECT COUNT(*) FROM task_track WHERE type = 'Upgrade' AND id LIKE "
                            "'dvc_task_upgrade_%'"),
            1);
  EXPECT_TRUE(h_.sent().empty());
  EXPECT_TRUE(h_.downloads().empty());
}

TEST_F(SocketHandlerTest, SmartScansAreOnlyNoted) {
  const std::string def =
      R"({"id":"ID","scan_type":"standard","name":"disk","schedule":"0 * * * *","powershell":"c","output_schema":{}})";
  std::string a = def, b = def;
  a.replace(a.find("ID"), 2, "scan-a");
  b.replace(b.find("ID"), 2, "scan-b");
  CaptureLogger logs;
  EXPECT_EQ(
      h_.handle(h_.frame("smart_scans", R"({"type":"scans","scans":[)" + a + "," + b + "]}")).kind,
      Kind::Continue);
  EXPECT_TRUE(logs.contains(logger::Level::Debug,
                            "Received smart scan message with 2 scans (scan-a, scan-b), but smart "
                            "scans aren't implemented yet"));
  expect_no_trace();
}

TEST(SocketHandlerScanTest, AScanWaitsForAPermitAndHoldsUpTheFramesBehindIt) {
  Standins standins;
  standins.answer(kPowerShellProgram, {.stdout_bytes = "inventory\r\n"});
  HandlerHarness h(1);
  auto permit = h.context().scan_semaphore->try_acquire();
  ASSERT_TRUE(permit);
  std::atomic<bool> done{false};
  CaptureLogger logs;
  std::thread handling([&] {
    (void)h.handle(h.frame("socket_scan", R"({"typeId":"inventory","execute":{"command":"c"}})"));
    done = true;
  });
  // Once the scan waits for the permit held here, the frame cannot be done with before it goes.
  // (No ASSERT: the thread must be joined either way.)
  EXPECT_TRUE(wait_until([&] { return h.context().scan_semaphore->waiting() == 1; }, 10s));
  EXPECT_FALSE(done);
  EXPECT_FALSE(logs.contains("acquired permit"));
  permit->release();
  handling.join();
  EXPECT_TRUE(
      logs.contains(logger::Level::Trace, "Scan inventory acquired permit, available permits: 0"));
  // The scan's own job runs it, replies on the session's queue and gives the permit back.
  ASSERT_TRUE(wait_until([&] { return logs.contains("Spawned scan inventory finished"); }, 10s));
  EXPECT_EQ(h.context().scan_semaphore->available(), 1u);
  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  const json reply = json::parse(sent[0]);
  EXPECT_EQ(reply["event"], "socket_scan_result");
  EXPECT_NE(reply["payload"]["data"].get<std::string>().find(R"("id":"inventory")"),
            std::string::npos);

  // A schedule takes no permit and ends once its session's queue has closed.
  logs.clear();
  auto held = h.context().scan_semaphore->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(
      h.handle(h.frame("socket_scan_schedule",
                       R"({"intervalSeconds":1,"typeId":"inventory","execute":{"command":"c"}})"))
          .kind,
      Kind::Continue);
  ASSERT_TRUE(wait_until([&] { return !h.sent().empty(); }, 10s));
  h.close_outgoing();
  EXPECT_TRUE(wait_until(
      [&] {
        return logs.contains(logger::Level::Trace,
                             "Task ack channel is closed, schedule inventory will be refetched");
      },
      10s));
}

// ---- settings ----

TEST_F(SocketHandlerTest, GetSettingsReportsPublicKeysInOrderAndNeverThePrivateKey) {
  ASSERT_TRUE(store::db::settings_db::set("log_level", "DEBUG").ok());
  ASSERT_TRUE(store::db::settings_db::set("proxy", "http://user:pw@proxy.example:3128").ok());
  const std::string private_key = *store::db::settings_db::get("device_keypair_pem");
  struct Case {
    std::string keys;
    json settings;
  };
  const Case cases[] = {
      {R"(["device_keypair_pem","proxy"])",
       json::parse(R"([{"key":"proxy","value":"http://user:pw@proxy.example:3128"}])")},
      {R"([])", json::array()},
      {R"(["log_level","max_events","no_such_key","log_level"])",
       json::parse(R"([{"key":"log_level","value":"DEBUG"},{"key":"max_events","value":null},)"
                   R"({"key":"no_such_key","value":null},{"key":"log_level","value":"DEBUG"}])")},
      {R"(["has_registered_device_id","device_id","DEVICE_KEYPAIR_PEM","device_keypair_pem "])",
       json::parse(
           std::string(R"([{"key":"device_id","value":")") + kDevice +
           R"("},{"key":"DEVICE_KEYPAIR_PEM","value":null},{"key":"device_keypair_pem ","value":null}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(h_.handle(h_.frame("get_settings", with_device(R"({"keys":)" + c.keys))).kind,
              Kind::Continue);
    const auto frames = h_.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].find(private_key.substr(0, 40)), std::string::npos);
    const json data = reply_data(json::parse(frames[0]), "get_settings_ack");
    EXPECT_EQ(data, json({{"settings", c.settings}}));
    // Written compactly with sorted keys.
    EXPECT_EQ(json::parse(frames[0])["payload"]["data"].get<std::string>(), data.dump());
  }
}

// The data of both replies byte for byte: compact, keys in byte order, texts escaped as in every
// other frame, stored bytes that are not UTF-8 written as U+FFFD.
TEST_F(SocketHandlerTest, SettingsRepliesAreWrittenByteForByte) {
  ASSERT_TRUE(store::db::settings_db::set("release_channel", "b\"e\\t\na\x01 \xC3\xA9/").ok());
  ASSERT_TRUE(store::db::settings_db::set("updater_release_channel", std::string("x\xff", 2)).ok());
  struct Case {
    model::settings::GetSettings request;
    std::string data;
  };
  const Case cases[] = {
      {{{"release_channel", "proxy", "updater_release_channel"}, kDevice},
       "{\"settings\":[{\"key\":\"release_channel\",\"value\":\"b\\\"e\\\\t\\na\\u0001 "
       "\xC3\xA9/\"},{\"key\":\"proxy\",\"value\":null},{\"key\":\"updater_release_channel\","
       "\"value\":\"x\xEF\xBF\xBD\"}]}"},
      {{{}, kDevice}, R"({"settings":[]})"},
      {{{"log_level"}, "dvc_other"}, R"({"error":"Device ID doesn't match"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(get_settings_reply(c.request, kDevice), c.data);
  }

  EXPECT_EQ(
      h_.handle(h_.frame("set_settings", with_device(R"({"settings":[{"key":"release_channel",)"
                                                     R"("value":"\u00e9 \"q\" \\ \/"},)"
                                                     R"({"key":"updater_release_channel"}])")))
          .kind,
      Kind::Renewal);
  const auto frames = sent_json();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["data"].get<std::string>(),
            "{\"settings\":[{\"key\":\"release_channel\",\"value\":\"\xC3\xA9 \\\"q\\\" "
            "\\\\ /\"},{\"key\":\"updater_release_channel\",\"value\":null}]}");
}

TEST_F(SocketHandlerTest, GetSettingsForAnotherDeviceThanTheCurrentOneGetsAnError) {
  // The id changed between the verification and the step (a migration completing meanwhile).
  const model::settings::GetSettings request{{"log_level"}, "dvc_previous"};
  auto outcome = h_.runtime.block_on(get_settings_step(request, *h_.client, h_.sender()));
  EXPECT_EQ(outcome.kind, Kind::Continue);
  const auto frames = sent_json();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(reply_data(frames[0], "get_settings_ack"),
            json({{"error", "Device ID doesn't match"}}));
}

TEST_F(SocketHandlerTest, SetSettingsStoresWhatItCanReloadsRepliesAndRenews) {
  ASSERT_TRUE(store::db::settings_db::set("release_channel", "beta").ok());
  CaptureLogger logs;
  const std::string data = with_device(
      R"({"settings":[{"key":"max_notifications","value":"7"},{"key":"max_events","value":"0"},)"
      R"({"key":"device_keypair_pem","value":"stolen"},{"key":"release_channel"}])");
  const HandlerOutcome outcome = h_.handle(h_.frame("set_settings", data));
  EXPECT_EQ(outcome.kind, Kind::Renewal);
  EXPECT_EQ(store::db::settings_db::get("max_notifications"), "7");
  EXPECT_FALSE(store::db::settings_db::get("release_channel"));  // stored as the empty text
  EXPECT_NE(store::db::settings_db::get("device_keypair_pem"), "stolen");
  EXPECT_EQ(h_.client->settings().get(store::db::setting::max_notifications), 7);  // reloaded
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Error setting max_events: Invalid max_events"));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Error setting device_keypair_pem: Invalid key: device_keypair_pem"));
  const auto frames = sent_json();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      reply_data(frames[0], "set_settings_ack"),
      json::parse(
          R"({"settings":[{"key":"max_notifications","value":"7"},{"key":"release_channel","value":null}]})"));
  EXPECT_TRUE(logs.contains(
      logger::Level::Info,
      R"(Reloading new config and reconnecting {"settings":[{"key":"max_notifications","value":"7"},)"
      R"({"key":"release_channel","value":null}]})"));
}

TEST_F(SocketHandlerTest, SetSettingsThatStoresNothingGivesNoReplyAndNoRenewal) {
  ASSERT_TRUE(store::db::settings_db::set("log_level", "WARN").ok());
  for (const char* settings :
       {R"([])", R"([{"key":"nope","value":"1"}])", R"([{"key":"log_level","value":"WARN"}])",
        R"([{"key":"max_notifications","value":"-1"},{"key":"proxy","value":"http://p:1"}])"}) {
    SCOPED_TRACE(settings);
    CaptureLogger logs;
    EXPECT_EQ(
        h_.handle(h_.frame("set_settings", with_device(std::string(R"({"settings":)") + settings)))
            .kind,
        Kind::Continue);
    EXPECT_TRUE(logs.contains(logger::Level::Debug, "No settings updated"));
    EXPECT_TRUE(h_.sent().empty());
  }
  EXPECT_FALSE(store::db::settings_db::get("proxy"));
}

// The backend's settings go through the rules of the command line: a text that is not UTF-8 is
// refused with its key's text, whether a frame could carry it or not (its JSON reader refuses a
// lone surrogate already), and the stored value stays.
TEST_F(SocketHandlerTest, SetSettingsRefusesTextThatIsNotUtf8) {
  ASSERT_TRUE(store::db::settings_db::set("release_channel", "beta").ok());
  CaptureLogger logs;
  const std::vector<model::settings::SettingsKeyValue> entries = {
      {"release_channel", std::string("stable\x80")},
      {"updater_release_channel", std::string("stable\xED\xA0\x80")},
      {"download_location", std::string("/srv/dl\xC0\xAF")},
  };
  EXPECT_TRUE(apply_socket_settings(entries).empty());
  EXPECT_EQ(store::db::settings_db::get("release_channel"), "beta");
  EXPECT_FALSE(store::db::settings_db::get("updater_release_channel"));
  EXPECT_FALSE(store::db::settings_db::get("download_location"));
  for (const char* line :
       {"Error setting release_channel: Invalid release_channel, expects a text without control "
        "characters, got: stable\\x80",
        "Error setting updater_release_channel: Invalid updater_release_channel, expects a text "
        "without control characters, got: stable\\xed\\xa0\\x80",
        "Error setting download_location: Invalid download_location, expects a text without "
        "control characters, got: /srv/dl\\xc0\\xaf"}) {
    EXPECT_TRUE(logs.contains(logger::Level::Error, line)) << line;
  }

  EXPECT_EQ(
      h_.handle(h_.frame("set_settings", with_device(R"({"settings":[{"key":"release_channel",)"
                                                     R"("value":"stable\ud800"}]})")))
          .kind,
      Kind::Continue);
  EXPECT_EQ(store::db::settings_db::get("release_channel"), "beta");
  EXPECT_TRUE(h_.sent().empty());
}

TEST_F(SocketHandlerTest, TheReloadLogLineMasksCredentials) {
  CaptureLogger logs;
  const std::string config = R"({\"dorvale_url\":\"https://user:secret@api.example/\"})";
  EXPECT_EQ(
      h_
          .handle(h_.frame(
              "set_settings",
              with_device(std::string(R"({"settings":[{"key":"new_connection_config","value":")") +
                          config + R"("}])")))
          .kind,
      Kind::Renewal);
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Reloading new config and reconnecting "));
}

// ---- migration ----

TEST_F(SocketHandlerTest, AMigrationIsAcknowledgedStoredAndRestartsOrCarriesOn) {
  CaptureLogger logs;
  const std::string data =
      std::string(R"({"new_device_id":"dvc_new","device_id":")") + kDevice + "\"}";
  EXPECT_EQ(h_.handle(h_.frame("migrate_device", data)).kind, Kind::Continue);
  EXPECT_EQ(store::db::settings_db::get("new_device_id"), "dvc_new");
  EXPECT_EQ(store::db::settings_db::get("device_id"),
            kDevice);                          // made permanent only by the session
  EXPECT_EQ(h_.client->device_id(), kDevice);  // not reloaded
  const auto frames = sent_json();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(reply_data(frames[0], "migrate_device_ack"), json({{"device_id", kDevice},
                                                               {"event", "Starting migration"},
                                                               {"new_device_id", "dvc_new"},
                                                               {"status", "pending"}}));
  EXPECT_EQ(h_.db.query("SELECT metric, value FROM telemetry"),
            (std::vector<std::vector<std::optional<std::string>>>{{"Migration", "start"}}));
  EXPECT_TRUE(logs.contains(logger::Level::Warn,
                            std::string("Starting migration from device_id: ") + kDevice +
                                " to new_device_id: dvc_new. Service will restart."));
  // In console mode there is no service to restart: logged, and the agent carries on.
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to restart agent after migration"));
}

TEST_F(SocketHandlerTest, AMigrationToTheCurrentIdIsCarriedOutLikeAnyOther) {
  const std::string data =
      std::string(R"({"new_device_id":")") + kDevice + R"(","device_id":")" + kDevice + "\"}";
  EXPECT_EQ(h_.handle(h_.frame("migrate_device", data)).kind, Kind::Continue);
  EXPECT_EQ(store::db::settings_db::get("new_device_id"), kDevice);
  EXPECT_EQ(sent_json().size(), 1u);
}

TEST_F(SocketHandlerTest, StartMigrationRestartsOnceTheNewIdIsStored) {
  CaptureLogger logs;
  const MigrationRun run = start_migration_to_new_id();
  EXPECT_EQ(run.restarts, 1);
  EXPECT_EQ(run.stored_at_restart, "dvc_new");
  EXPECT_FALSE(logs.contains("Failed to restart agent after migration"));
  // The pending reply was queued before the restart.
  EXPECT_EQ(sent_json().size(), 1u);
}

TEST_F(SocketHandlerTest, AMigrationWhoseIdCannotBeStoredRepliesTwiceAndDoesNotRestart) {
  h_.db.exec(
      "CREATE TRIGGER refuse_new_id BEFORE INSERT ON settings WHEN NEW.key = 'new_device_id' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  CaptureLogger logs;
  EXPECT_EQ(start_migration_to_new_id().restarts, 0);
  EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
  EXPECT_TRUE(
      logs.contains(logger::Level::Error, "Migration failed, couldn't write new_device_id: "));
  const auto frames = sent_json();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(reply_data(frames[0], "migrate_device_ack")["status"], "pending");
  EXPECT_EQ(reply_data(frames[1], "migrate_device_ack"),
            json({{"device_id", kDevice},
                  {"event", "Migration failed, couldn't write new_device_id"},
                  {"new_device_id", "dvc_new"},
                  {"status", "failed"}}));
  EXPECT_EQ(h_.db.query("SELECT value FROM telemetry WHERE metric = 'Migration' ORDER BY ROWID"),
            (std::vector<std::vector<std::optional<std::string>>>{{"start"}, {"fail"}}));
}

}  // namespace
}  // namespace quarn::jobs
