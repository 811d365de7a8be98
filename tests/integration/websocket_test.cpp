// The websocket job end to end against the local test backend: the first attempt's requests, the
// join frame and the heartbeats byte for byte, a silent backend ending the session at the receive
// time-out and the agent reconnecting, a refused upgrade (401) clearing the token cache, a signed
// reply (the migration acknowledgement) verified by the backend, and the `proxy` setting (a real
// tinyproxy) used for the whole attempt. Waits are shortened through the job's seams.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/backend/auth.h"
#include "core/runtime.h"
#include "jobs/keep_alive.h"
#include "store/db/settings_db.h"
#include "support/client/backend_device.h"
#include "support/logger/capture_logger.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::TestBackend;

// Device id that forms the join topic and is spliced into the expected frame texts below.
constexpr const char* kDevice = "dvc_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Keeps the order of the backend's request records, so a test can compare the whole sequence of
// challenge, token and upgrade calls of every attempt.
std::vector<std::string> endpoints(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["endpoint"]);
  return out;
}

class WebsocketJobTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    // The backend is shared between tests, so it is reset before the device is built; otherwise
    // requests(), frames() and connections() would still hold records of the previous test.
    backend().reset();
    device_.emplace(backend(), kDevice);
  }
  void TearDown() override {
    // A test that failed before finish() leaves the loop running; closing the sockets abruptly
    // ends its session so the join below can return.
    if (loop_.joinable()) {
      backend().close_sockets({{"abrupt", true}});
      loop_.join();
    }
    // The device goes last, after the loop thread that uses its client has ended.
    device_.reset();
  }

  // Starts the loop on a thread of its own for `attempts` attempts; waits are only recorded.
  void start(std::uint64_t attempts, SessionTiming timing) {
    KeepAliveOptions options;
    options.max_attempts = attempts;
    options.session = timing;
    options.connect.token_cache = &cache_;
    options.connect.connect_timeout = 5s;
    options.connect.handshake_timeout = 5s;
    // The sleep seam only records each delay and returns at once. The lock is needed because the
    // loop appends on a runtime thread while the test thread reads through delays().
    options.sleep = [this](std::chrono::nanoseconds d) -> core::Task<void> {
      std::lock_guard<std::mutex> lock(mu_);
      delays_.push_back(d);
      co_return;
    };
    // The client is taken on the test thread and captured by value, so the loop thread never
    // touches device_.
    auto client = device_->client();
    loop_ = std::thread([this, client, options]() mutable {
      // block_on runs the whole loop to completion, so the thread ends once max_attempts attempts
      // are done.
      rt_.block_on([](std::shared_ptr<DorvaleClient> c, KeepAliveOptions o) -> core::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The download queue, the cancel broadcast (capacity 64) and the one-permit semaphore
        // exist only because the loop needs them; nothing in these tests reads or fills them.
        auto downloads = core::make_queue<std::vector<quarn::model::Task>>(ex);
        core::BroadcastSender<std::string> cancel(ex, 64);
        auto scans = core::Semaphore::create(ex, 1);
        auto loop = keep_socket_alive_with(c, cancel, downloads.first, scans, std::move(o));
        co_await std::move(loop);
      }(client, std::move(options)));
    });
  }
  void finish() { loop_.join(); }
  // Returns a copy taken under the lock, so callers may index it while the loop still runs.
  std::vector<std::chrono::nanoseconds> delays() {
    std::lock_guard<std::mutex> lock(mu_);
    return delays_;
  }
  // Waits up to 15 s for `count` matching frames. On a time-out it records a non-fatal failure and
  // returns an empty array, so the size checks after it stop the test.
  json wait_frames(const json& filter, std::size_t count) {
    auto got = backend().wait_for("frames", filter, count, 15s);
    if (!got) {
      ADD_FAILURE() << "no " << count << " frames matching " << filter.dump();
      return json::array();
    }
    return *got;
  }

  core::Runtime rt_{2};
  std::optional<BackendDevice> device_;
  client::backend::JwtTokenCache cache_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> delays_;
};

TEST_F(WebsocketJobTest, FirstAttemptJoinsAndHeartbeatsByteForByte) {
  CaptureLogger logs;
  // With 300 ms as the first timing value, the gaps between heartbeats are expected between 0.25
  // and 1.0 s below.
  start(1, {300ms, 10s});
  json heartbeats = wait_frames({{"direction", "in"}, {"event", "heartbeat"}}, 3);
  backend().close_sockets({{"code", 1000}});
  finish();

  // One attempt without a cached token: two challenges, the token exchange, then the upgrade.
  EXPECT_EQ(
      endpoints(backend().requests()),
      (std::vector<std::string>{"auth_challenge", "auth_challenge", "auth_token", "websocket"}));
  json in = backend().frames("in");
  ASSERT_GE(in.size(), 4u);
  // Frame 0 is compared both with join_frame() and with a literal, so any byte change in
  // join_frame's output fails here.
  EXPECT_EQ(in[0]["text"], join_frame(kDevice));
  EXPECT_EQ(in[0]["text"],
            std::string(R"({"event":"phx_join","payload":"","ref":"device1","topic":"device:)") +
                kDevice + "\"}");
  EXPECT_EQ(in[1]["text"],
            std::string(R"({"event":"heartbeat","payload":{},"ref":null,"topic":"device:)") +
                kDevice + "\"}");
  ASSERT_EQ(heartbeats.size(), 3u);
  for (std::size_t i = 1; i < heartbeats.size(); ++i) {
    const double gap =
        heartbeats[i]["time"].get<double>() - heartbeats[i - 1]["time"].get<double>();
    EXPECT_GE(gap, 0.25);
    EXPECT_LE(gap, 1.0);
  }
  json conn = backend().connections().back();
  EXPECT_TRUE(conn["joined"].get<bool>());
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "Socket connection established"));
  // The backend's close frame reached the handler; the session ended cleanly: 5 to 6 s.
  ASSERT_EQ(delays().size(), 1u);
  EXPECT_GE(delays()[0], 5s);
  EXPECT_LT(delays()[0], 6s);
  EXPECT_EQ(device_->db().query_int(
                "SELECT COUNT(*) FROM telemetry WHERE metric = 'Socket' AND value = 'established'"),
            1);
}

TEST_F(WebsocketJobTest, SilentBackendEndsTheSessionAtTheReceiveTimeoutAndTheAgentReconnects) {
  // A silent backend never answers, so only the 1 s receive time-out ends each session.
  backend().configure({{"silent", true}});
  CaptureLogger logs;
  start(2, {200ms, 1s});
  finish();
  // Each of the two attempts times out once.
  EXPECT_EQ(logs.count("Message receiver, timeout elapsed"), 2u);
  EXPECT_EQ(backend().connections().size(), 2u);
  // The second attempt uses the cached token: one challenge, then the upgrade.
  EXPECT_EQ(endpoints(backend().requests()),
            (std::vector<std::string>{"auth_challenge", "auth_challenge", "auth_token", "websocket",
                                      "auth_challenge", "websocket"}));
  // Both delays fall in the same 5 to 6 s range as after a clean close.
  for (auto d : delays()) {
    EXPECT_GE(d, 5s);
    EXPECT_LT(d, 6s);
  }
  // Heartbeats were written all along, unanswered.
  EXPECT_GE(backend().frames("in", "heartbeat").size(), 6u);
}

TEST_F(WebsocketJobTest, ARefusedUpgradeWith401ClearsTheTokenCache) {
  // Every upgrade is refused with 401; the backend stays silent otherwise.
  backend().script("websocket", {{"status", 401}, {"body", {{"error", "token revoked"}}}});
  backend().configure({{"silent", true}});
  CaptureLogger logs;
  start(2, {200ms, 500ms});
  finish();
  // The second attempt repeats the full challenge and token exchange because the 401 emptied the
  // cache, unlike the cached-token sequence of the silent test.
  EXPECT_EQ(
      endpoints(backend().requests()),
      (std::vector<std::string>{"auth_challenge", "auth_challenge", "auth_token", "websocket",
                                "auth_challenge", "auth_challenge", "auth_token", "websocket"}));
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Clearing JWT token cache due to 401 auth error"));
  EXPECT_TRUE(
      logs.contains(logger::Level::Warn, "Error connecting: Client error: Status code: 401. "));
  ASSERT_EQ(delays().size(), 2u);
  EXPECT_GE(delays()[0], 5s);
  // After a failed connection the first delay may reach up to 25 s.
  EXPECT_LT(delays()[0], 25s);
}

TEST_F(WebsocketJobTest, TheMigrationAcknowledgementIsSignedAndVerifiedByTheBackend) {
  const std::string new_id = "dvc_b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  device_->set("new_device_id", new_id);
  // The backend learns the new id as a copy of the current device, so it can verify replies signed
  // for it.
  backend().control("devices", {{"device_id", new_id}, {"copy_from", kDevice}});
  start(1, {10s, 10s});
  // Pushing before the join could deliver the frame outside any session.
  ASSERT_TRUE(backend().wait_for("connections", {{"joined", true}}, 1, 15s));
  backend().push_frame({{"event", "smart_scans"},
                        {"data", {{"device_id", new_id}, {"scans", json::array()}}},
                        {"sign", "good"}});
  json acks = wait_frames({{"direction", "in"}, {"event", "migrate_device_ack"}}, 1);
  backend().close_sockets({{"code", 1000}});
  finish();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0]["verdict"]["valid"].get<bool>()) << acks[0].dump();
  EXPECT_TRUE(acks[0]["compact_sorted"].get<bool>());
  // The payload's data is JSON text inside a string; it is parsed so the comparison ignores key
  // order.
  json data = json::parse(acks[0]["payload"]["data"].get<std::string>());
  EXPECT_EQ(data, json({{"device_id", new_id},
                        {"event", "Migration successful"},
                        {"new_device_id", new_id},
                        {"status", "success"}}));
  // After the migration the new id has replaced device_id and the pending new_device_id setting is
  // gone.
  EXPECT_EQ(store::db::settings_db::get("device_id"), new_id);
  EXPECT_FALSE(store::db::settings_db::get("new_device_id"));
}

TEST_F(WebsocketJobTest, TheProxySettingCarriesTheWholeAttempt) {
  quarn::testing::TinyProxy proxy;
  device_->set("proxy", proxy.url());
  CaptureLogger logs;
  start(1, {10s, 10s});
  // Seeing the join frame shows the upgrade succeeded through the proxy; the log line checked
  // below names the proxy used.
  wait_frames({{"direction", "in"}, {"event", "phx_join"}}, 1);
  backend().close_sockets({{"code", 1000}});
  finish();
  EXPECT_TRUE(
      logs.contains(logger::Level::Debug,
                    "Establishing a socket connection (plain http proxy) - " + proxy.url()));
  EXPECT_TRUE(backend().connections().back()["joined"].get<bool>());
}

}  // namespace
}  // namespace quarn::jobs
