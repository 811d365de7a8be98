// The event queue against the local test backend (its signature checks enforced): when a push is
// due, what a batch holds, the retry delay after refusals, and rows kept until the backend has
// accepted them. A scripted clock and random source make the timing exact.

#include "execution/eventlog/events_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/date_time.h"
#include "store/db/event_db.h"
#include "support/client/backend_device.h"
#include "support/logger/capture_logger.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"

namespace quarn::execution::eventlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::TestBackend;

constexpr const char* kDevice = "dvc_00000000000000000000000000000e01";

// Always draws the same number: x = (draw - 200000) / 1e6.
class FixedRandom : public core::RandomSource {
 public:
  explicit FixedRandom(std::uint64_t draw) : draw_(draw) {}
  std::uint64_t below(std::uint64_t bound) override { return draw_ % bound; }

 private:
  std::uint64_t draw_;
};

model::events::SystemEvent event(std::uint32_t id, const char* stamp,
                                 const std::string& level = "4") {
  model::events::SystemEvent e;
  e.event_id = id;
  e.level = level;
  e.timestamp = *core::parse_rfc3339(stamp);
  return e;
}

// Events one minute apart, so none collapses into another.
model::events::SystemEvent nth(int i) {
  model::events::SystemEvent e;
  e.event_id = 4624;
  e.level = std::to_string(i);
  e.timestamp = core::UtcTime(std::chrono::minutes(28'000'000 + i));
  return e;
}

class EventsQueueTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    backend().reset();
    device_.emplace(backend(), kDevice);
    queue_.emplace(
        device_->client(), [this] { return now_; }, random_);
  }

  EventsQueue& queue() { return *queue_; }
  void flush() { rt_.block_on(queue().flush()); }
  void store(int from, int to) {
    for (int i = from; i < to; ++i) queue().write_event(nth(i));
  }
  std::int64_t rows() const { return device_->db().query_int("SELECT COUNT(*) FROM events"); }
  // The events of every push the backend got, accepted or not.
  std::vector<json> pushes() {
    std::vector<json> out;
    for (const auto& r : backend().requests("events")) {
      EXPECT_TRUE(r["signature"]["valid"].get<bool>()) << r["signature"].dump();
      EXPECT_EQ(r["json"]["deviceId"], kDevice);
      out.push_back(r["json"]["events"]);
    }
    return out;
  }
  static std::vector<std::string> levels(const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["level"]);
    return out;
  }

  core::Runtime rt_{2};
  std::optional<BackendDevice> device_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  FixedRandom random_{200'000};  // x = 0
  std::optional<EventsQueue> queue_;
};

TEST_F(EventsQueueTest, TheHundredthEventTriggersThePush) {
  store(0, 99);
  flush();
  EXPECT_TRUE(pushes().empty());
  store(99, 100);
  flush();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[0][0], json::parse(nth(0).serialize()));
  EXPECT_EQ(sent[0][99], json::parse(nth(99).serialize()));
  EXPECT_EQ(rows(), 0);
}

TEST_F(EventsQueueTest, TwoHundredFiftyGoOutAHundredAtATimeOldestFirst) {
  store(0, 250);
  flush();
  flush();
  flush();  // 50 left: below the count, before the debounce
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(levels(sent[0]).front(), "0");
  EXPECT_EQ(levels(sent[0]).back(), "99");
  EXPECT_EQ(levels(sent[1]).front(), "100");
  EXPECT_EQ(levels(sent[1]).back(), "199");
  EXPECT_EQ(rows(), 50);
  const auto left = device_->db().query("SELECT event_body FROM events ORDER BY ROWID LIMIT 1");
  EXPECT_EQ(*left.at(0).at(0), nth(200).serialize());
}

TEST_F(EventsQueueTest, AfterTheDebounceEvenAnEmptyBatchGoes) {
  now_ += 1800s;
  flush();  // not more than the debounce yet
  EXPECT_TRUE(pushes().empty());
  now_ += 1ms;
  flush();
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::array());

  // A few events wait for the next debounce, counted from the last attempt.
  store(0, 3);
  now_ += 1800s;
  flush();
  EXPECT_EQ(pushes().size(), 1u);
  now_ += 1ms;
  flush();
  sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(levels(sent[1]), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(rows(), 0);
}

TEST_F(EventsQueueTest, BatchesAreSortedAndNearDuplicatesCollapsed) {
  // Table order differs from time order; the two 4625s at 10:00:00 and 10:00:01.5 are one
  // event, the one at 10:00:03 is 1.5 s after its neighbour but 3 s after the event kept; equal
  // stamps keep table order; a 4625 separated from its twin by another id is kept.
  const model::events::SystemEvent stored[] = {
      event(4625, "2024-01-15T10:00:03.0Z", "c"), event(4625, "2024-01-15T10:00:00.0Z", "a"),
      event(4625, "2024-01-15T10:00:01.5Z", "b"), event(1, "2024-01-15T11:00:00Z", "x"),
      event(2, "2024-01-15T11:00:00Z", "y"),      event(7, "2024-01-15T12:00:00Z", "p"),
      event(8, "2024-01-15T12:00:01Z", "q"),      event(7, "2024-01-15T12:00:01.5Z", "r"),
  };
  for (const auto& e : stored) queue().write_event(e);
  now_ += 1801s;
  flush();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(levels(sent[0]), (std::vector<std::string>{"a", "c", "x", "y", "p", "q", "r"}));
  EXPECT_EQ(rows(), 0);  // the collapsed row is deleted with the rest
}

TEST_F(EventsQueueTest, RefusedPushesKeepTheRowsAndBackOff) {
  store(0, 100);
  // The client reads an error answer's body as the backend's error document.
  backend().script("events", {{"status", 500}, {"body", {{"error", "oops"}}}}, 3);
  CaptureLogger logs;
  flush();
  EXPECT_TRUE(logs.contains(
      logger::Level::Warn,
      "Error sending events to dorvale, will retry: Event push error message: 500 - error: oops"));
  EXPECT_EQ(queue().retry_delay_ms(), 2000u);
  EXPECT_EQ(rows(), 100);

  now_ += 1999ms;
  flush();
  EXPECT_EQ(pushes().size(), 1u);  // still within the delay
  now_ += 1ms;
  flush();
  EXPECT_EQ(pushes().size(), 2u);
  EXPECT_EQ(queue().retry_delay_ms(), 4000u);  // 2 × 2000 with x = 0
  now_ += 4000ms;
  flush();
  EXPECT_EQ(queue().retry_delay_ms(), 8000u);
  EXPECT_EQ(rows(), 100);

  now_ += 8000ms;
  flush();  // accepted
  EXPECT_EQ(pushes().size(), 4u);
  EXPECT_EQ(queue().retry_delay_ms(), 0u);
  EXPECT_EQ(rows(), 0);
  // Every refused attempt carried the same batch.
  const auto sent = pushes();
  for (const auto& s : sent) EXPECT_EQ(s, sent.back());
}

TEST_F(EventsQueueTest, RowsStayWhenTheBackendNeverAnswersOrRefusesTheSignature) {
  store(0, 100);
  backend().script("events", {{"drop", true}});
  flush();
  EXPECT_EQ(rows(), 100);
  EXPECT_EQ(queue().retry_delay_ms(), 2000u);

  // The backend no longer knows the device's key: 401, rows kept.
  backend().reset();
  now_ += 2s;
  flush();
  ASSERT_EQ(backend().requests("events").size(), 1u);
  EXPECT_EQ(backend().requests("events")[0]["response"]["status"], 401);
  EXPECT_EQ(rows(), 100);
}

TEST_F(EventsQueueTest, UnreadableRowsAreDeletedAndNamed) {
  store(0, 2);
  device_->db().exec("INSERT INTO events (event_body) VALUES ('not an event')");
  const auto bad = device_->db().query_int("SELECT MAX(ROWID) FROM events");
  store(2, 100);
  CaptureLogger logs;
  flush();  // 101 rows: due
  EXPECT_TRUE(
      logs.contains(logger::Level::Error, "Deleting unreadable event row " + std::to_string(bad)));
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(rows(), 0);
}

TEST(RetryDelayTest, GrowsWithJitterAndStopsAtAnHour) {
  struct Case {
    std::uint64_t current;
    double x;
    std::uint64_t next;
  };
  const Case cases[] = {
      {0, 0.19, 2000},
      {2000, -0.2, 3600},
      {2000, 0.1999, 4399},
      {4000, 0.0, 8000},
      {3'000'000, 0.1, 3'600'000},
      {3'600'000, -0.2, 3'600'000},
      {UINT64_MAX, 0.1, 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(next_retry_delay(c.current, c.x), c.next);
  }
  std::uint64_t d = 0;
  for (int i = 0; i < 100; ++i) d = next_retry_delay(d, 0.1999);
  EXPECT_EQ(d, kMaxRetryDelayMs);
}

}  // namespace
}  // namespace quarn::execution::eventlog
