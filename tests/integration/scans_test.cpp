// The real agent in console mode against the local test backend, scans end to end: signed
// "socket_scan" and "socket_scan_schedule" frames in, the stand-in PowerShell runs the scan, and
// the results come back as signed "socket_scan_result" replies that the backend verifies; plain
// for "checkin", gzip + Base64 for the others. Also the wait of `runInSec`, the permit limit of
// `concurrent_scans`, the end of a schedule with its session, the time limit, and the Scan
// telemetry rows.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/base64.h"
#include "support/core/standins.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kPowerShellProgram;
using quarn::testing::wait_until;

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not one whole gzip stream>";
}

// The text inside a compressed result {"compressed":"<base64 of gzip>"}.
std::string uncompressed(const std::string& result) {
  const json wrapper = json::parse(result);
  if (!wrapper.is_object() || wrapper.size() != 1 || !wrapper.contains("compressed")) {
    return "<not a compressed wrapper: " + result + ">";
  }
  auto bytes = core::crypto::base64_decode(wrapper["compressed"].get<std::string>());
  if (!bytes) return "<not base64>";
  return gunzip(std::string(bytes->begin(), bytes->end()));
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ScansEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  ScansEndToEndTest() : AgentEndToEndTest("tok-scans") {}

  void SetUp() override {
    AgentEndToEndTest::SetUp();
    setup_->set("log_provider", "File");
    setup_->set("log_level", "TRACE");
  }

  std::string device() const { return setup_->device_id; }

  // Pushes a signed "socket_scan" (or "socket_scan_schedule") frame for this device.
  void push_scan(const std::string& event, json data) {
    data["deviceId"] = device();
    backend().push_frame({{"event", event}, {"data", data}, {"sign", "good"}});
  }
  static json scan(const std::string& type_id, const std::string& command) {
    return {{"typeId", type_id}, {"execute", {{"command", command}}}};
  }
  void answer(const std::string& marker, const quarn::testing::StandinAnswer& a) {
    setup_->standins.answer_when(kPowerShellProgram, marker, a);
  }
  std::size_t runs_of(const std::string& marker) const {
    std::size_t n = 0;
    for (const auto& c : setup_->standins.calls(kPowerShellProgram)) {
      if (c.stdin_bytes.find(marker) != std::string::npos) ++n;
    }
    return n;
  }

  // The scan results the agent sent (each checked: a signed reply the backend verified, compact
  // with sorted keys, a one-element array), with the frame's connection and time; at least
  // `count` of them for `type_id`, waiting up to `timeout`.
  struct Sent {
    json result;
    int conn = 0;
    double time = 0;
  };
  std::vector<Sent> results_of(const std::string& type_id, std::size_t count = 1,
                               std::chrono::milliseconds timeout = 20s) {
    std::vector<Sent> out;
    (void)wait_until(
        [&] {
          out.clear();
          for (const auto& f : backend().frames("in", "socket_scan_result")) {
            const json data = json::parse(f["payload"]["data"].get<std::string>());
            if (!data.is_array() || data.empty() || data[0].value("id", "") != type_id) continue;
            EXPECT_TRUE(f["verdict"]["valid"].get<bool>()) << f.dump();
            EXPECT_TRUE(f["compact_sorted"].get<bool>()) << f["text"];
            EXPECT_EQ(data.size(), 1u);
            out.push_back({data[0], f["conn"].get<int>(), f["time"].get<double>()});
          }
          if (out.size() >= count) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        timeout);
    EXPECT_GE(out.size(), count) << type_id << "\n" << log();
    return out;
  }

  // The Scan telemetry values of `type_id`: rows still stored and rows already posted (the
  // metrics job posts and deletes the rows written before its cycle). The database is read
  // first: the backend keeps a post before it answers and the job deletes only after the answer,
  // so a row gone from the database is already among the posts read after it.
  std::vector<json> scan_metrics(const std::string& type_id) {
    std::vector<json> out;
    auto keep = [&](const std::string& text) {
      json v = json::parse(text);
      if (v.value("type", "") == type_id) out.push_back(std::move(v));
    };
    for (const auto& row : setup_->db.query("SELECT value FROM telemetry WHERE metric = 'Scan'")) {
      keep(row[0].value_or("{}"));
    }
    // Named, not iterated as received()["telemetry"]: a range-for keeps only the temporary it
    // binds to alive, not the document a member reference points into.
    const json received = backend().received();
    for (const auto& post : received.value("telemetry", json::array())) {
      for (const auto& e : post.value("events", json::array())) {
        if (e.value("metric", "") == "Scan") keep(e.value("value", "{}"));
      }
    }
    return out;
  }
  std::vector<json> wait_scan_metrics(const std::string& type_id, std::size_t count) {
    std::vector<json> out;
    (void)wait_until([&] { return (out = scan_metrics(type_id)).size() >= count; }, 10s);
    EXPECT_GE(out.size(), count) << type_id << "\n" << log();
    return out;
  }
};

TEST_F(ScansEndToEndTest, CheckinIsSentPlainAndOtherScansCompressedInVerifiedReplies) {
  answer("Get-Checkin", {.stdout_bytes = "checked in\r\n"});
  answer("Get-DiskReport", {.stdout_bytes = "C:  120 GB free\r\nD:  2 TB free\r\n",
                            .stderr_bytes = "D: is slow\r\n"});
  answer("Get-Nothing", {});
  start_and_join();

  push_scan("socket_scan", scan("checkin", "Get-Checkin"));
  push_scan("socket_scan", scan("disk", "Get-DiskReport"));
  push_scan("socket_scan", scan("Checkin", "Get-Nothing"));  // not "checkin": compressed

  const auto checkin = results_of("checkin");
  ASSERT_FALSE(checkin.empty());
  EXPECT_EQ(
      checkin[0].result,
      json({{"error", ""}, {"id", "checkin"}, {"os", "windows"}, {"result", "checked in\r\n"}}));

  const auto disk = results_of("disk");
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk[0].result["error"], "D: is slow\r\n");  // never compressed
  EXPECT_EQ(disk[0].result["os"], "windows");
  EXPECT_EQ(uncompressed(disk[0].result["result"]), "C:  120 GB free\r\nD:  2 TB free\r\n");
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(), R"(Scan error in 'disk': Some("D: is slow\r\n"))", 5s));

  // A command that prints nothing still sends the compressed empty text.
  const auto nothing = results_of("Checkin");
  ASSERT_FALSE(nothing.empty());
  EXPECT_EQ(uncompressed(nothing[0].result["result"]), "");
  EXPECT_EQ(nothing[0].result["error"], "");

  for (const char* type : {"checkin", "disk", "Checkin"}) {
    SCOPED_TRACE(type);
    const auto metrics = wait_scan_metrics(type, 1);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]["successful"], true);
    EXPECT_EQ(metrics[0]["run_in_sec"], 0);
    EXPECT_EQ(metrics[0].size(), 5u);
  }
  EXPECT_NE(log().find("Spawned scan checkin waiting None"), std::string::npos);
}

TEST_F(ScansEndToEndTest, RunInSecDelaysTheRunAndAScanPastItsLimitReportsTheTimeOut) {
  answer("Get-Later", {.stdout_bytes = "later\r\n"});
  answer("Get-Stuck", {.stdout_bytes = "never sent\r\n", .delay_seconds = 30});
  start_and_join();

  const double pushed = unix_now();
  json later = scan("later", "Get-Later");
  later["runInSec"] = 2;
  push_scan("socket_scan", later);
  json stuck = scan("checkin", "Get-Stuck");
  stuck["timeoutSeconds"] = 1;
  push_scan("socket_scan", stuck);

  const auto timed_out = results_of("checkin");
  ASSERT_FALSE(timed_out.empty());
  EXPECT_EQ(timed_out[0].result["error"], "Timeout: took longer than 1s");
  EXPECT_EQ(timed_out[0].result["result"], "Timeout: took longer than 1s");
  EXPECT_LT(timed_out[0].time - pushed, 10.0);

  const auto delayed = results_of("later");
  ASSERT_FALSE(delayed.empty());
  EXPECT_EQ(uncompressed(delayed[0].result["result"]), "later\r\n");
  EXPECT_GE(delayed[0].time - pushed, 2.0);
  EXPECT_NE(log().find("Spawned scan later waiting Some(2)"), std::string::npos);

  const auto late_metric = wait_scan_metrics("later", 1);
  ASSERT_EQ(late_metric.size(), 1u);
  EXPECT_EQ(late_metric[0]["run_in_sec"], 2);
  EXPECT_LT(late_metric[0]["execution_time_as_millis"].get<int>(),
            2000);  // the wait is not run time
  const auto stuck_metric = wait_scan_metrics("checkin", 1);
  ASSERT_EQ(stuck_metric.size(), 1u);
  EXPECT_EQ(stuck_metric[0]["successful"], false);
  EXPECT_GE(stuck_metric[0]["execution_time_as_millis"].get<int>(), 1000);
}

TEST_F(ScansEndToEndTest, WithOnePermitASecondScanWaitsForTheFirstIncludingItsWait) {
  setup_->set("concurrent_scans", "1");
  answer("Get-First", {.stdout_bytes = "first\r\n", .delay_seconds = 1});
  answer("Get-Second", {.stdout_bytes = "second\r\n"});
  start_and_join();

  json first = scan("first", "Get-First");
  first["runInSec"] = 1;
  push_scan("socket_scan", first);
  push_scan("socket_scan", scan("second", "Get-Second"));

  const auto a = results_of("first");
  const auto b = results_of("second");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_LE(a[0].time, b[0].time);
  const auto first_metric = wait_scan_metrics("first", 1);
  const auto second_metric = wait_scan_metrics("second", 1);
  ASSERT_EQ(first_metric.size(), 1u);
  ASSERT_EQ(second_metric.size(), 1u);
  EXPECT_LT(first_metric[0]["waited_as_millis"].get<int>(), 500);
  // One second of runInSec and one of running.
  EXPECT_GE(second_metric[0]["waited_as_millis"].get<int>(), 1900);
  EXPECT_NE(log().find("Scan second acquired permit, available permits: 0"), std::string::npos);
}

TEST_F(ScansEndToEndTest, AScheduleRepeatsUntilItsSessionEnds) {
  answer("Get-Heartbeat", {.stdout_bytes = "beat\r\n"});
  answer("Get-Marker", {.stdout_bytes = "mark\r\n"});
  start_and_join();

  json schedule = scan("heartbeat", "Get-Heartbeat");
  schedule["intervalSeconds"] = 1;
  schedule["runInSec"] = 30;  // a schedule never waits for it
  push_scan("socket_scan_schedule", schedule);

  const auto sent = results_of("heartbeat", 3, 15s);
  ASSERT_GE(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(uncompressed(s.result["result"]), "beat\r\n");
  const int first_conn = sent[0].conn;
  // About one run per second: neither a burst nor the runInSec wait (30 s; the upper bound leaves
  // room for a loaded machine and still tells the two apart).
  EXPECT_GE(sent[2].time - sent[0].time, 1.5);
  EXPECT_LT(sent[2].time - sent[0].time, 20.0);
  const auto metrics = wait_scan_metrics("heartbeat", 1);
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(metrics[0]["waited_as_millis"], 0);
  EXPECT_EQ(metrics[0]["run_in_sec"], 30);

  // The session ends; the agent connects again, and the schedule is not carried over.
  backend().close_sockets();
  ASSERT_TRUE(backend().wait_for("connections", {{"joined", true}}, 2, 60s)) << log();
  ASSERT_TRUE(quarn::testing::wait_for_file_text(
      setup_->log_file(), "Task ack channel is closed, schedule heartbeat will be refetched", 10s))
      << log();
  const std::size_t runs = runs_of("Get-Heartbeat");
  // A schedule of the new session, on the same interval: by its third run, a schedule still
  // going would have run again too.
  json marker = scan("marker", "Get-Marker");
  marker["intervalSeconds"] = 1;
  push_scan("socket_scan_schedule", marker);
  const auto marks = results_of("marker", 3, 15s);
  ASSERT_GE(marks.size(), 3u);
  EXPECT_NE(marks[0].conn, first_conn);
  EXPECT_EQ(runs_of("Get-Heartbeat"), runs);
  for (const auto& s : results_of("heartbeat", 1)) EXPECT_EQ(s.conn, first_conn);
}

}  // namespace
}  // namespace quarn
