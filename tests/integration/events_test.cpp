// Event-log forwarding by the real agent binary: subscriptions configured in events_config, event
// files dropped into their channel folders (the event log's Linux stand-in, KIV_EVENT_LOG_DIR),
// and the events arriving, signed, at the local test backend.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/device_keypair.h"
#include "store/db/settings_db.h"
#include "support/core/agent_process.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::TestBackend;

std::string event_xml(int id, const std::string& time, const std::string& data) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" +
         std::to_string(id) + "</EventID><Level>0</Level><TimeCreated SystemTime='" + time +
         "'/><EventRecordID>5000000000</EventRecordID><Channel>Security</Channel>"
         "<Security UserID='S-1-5-18'/></System><EventData><Data Name='TargetUserName'>" +
         data + "</Data></EventData></Event>";
}

// The peak resident memory of a process so far (VmHWM), in KiB; 0 when unreadable.
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The resident memory of a process now (VmRSS), in KiB; 0 when unreadable.
std::uint64_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Runs `script` with /bin/sh as the unprivileged account nobody, in `cwd` (entered before the
// account changes, so nobody needs no right on the folders above it), with $EVENT set to
// `event`. Gives the exit code.
int run_as_nobody(const fs::path& cwd, const std::string& script, const std::string& event = {}) {
  quarn::testing::ChildProcess child({{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "/bin/sh", "-c", script},
                                      {"PATH=/usr/bin:/bin", "EVENT=" + event},
                                      {},
                                      {},
                                      false,
                                      cwd});
  return child.wait_for_exit(30s).value_or(-1);
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.set("log_provider", "File");
    setup_.set("log_level", "DEBUG");
    setup_.set("max_events", "1");  // every event is pushed as it comes
    setup_.mark_registered();
    auto pair =
        core::crypto::read_device_keypair(*store::db::settings_db::get("device_keypair_pem"));
    ASSERT_TRUE(pair);
    backend_.add_device(setup_.device_id, pair->public_key().pem());
    fs::create_directories(event_log_.path() / "Security");
    setup_.db.exec(
        "CREATE TABLE events_config (name TEXT, query TEXT, code INTEGER, channel_path TEXT)");
  }
  void TearDown() override {
    if (agent_ && agent_->running()) {
      agent_->send_signal(SIGINT);
      (void)agent_->wait_for_exit(30s);
    }
  }

  void start() {
    auto options = setup_.options();
    options.env["KIV_EVENT_LOG_DIR"] = event_log_.path().string();
    agent_.emplace(std::move(options));
  }
  std::string log() const { return quarn::testing::read_file(setup_.log_file()); }
  bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return quarn::testing::wait_for_file_text(setup_.log_file(), text, timeout);
  }
  void drop(const std::string& name, const std::string& text) {
    const fs::path dir = event_log_.path() / "Security";
    quarn::testing::write_file(dir / ("." + name), text);
    fs::rename(dir / ("." + name), dir / name);
  }
  json received_events() { return backend_.received()["events"]; }
  bool received_user(const std::string& name) {
    for (const auto& e : received_events()) {
      if (e["data"].value("TargetUserName", "") == name) return true;
    }
    return false;
  }

  TestBackend backend_;
  AgentSetup setup_{backend_};
  quarn::testing::TempDir event_log_;
  std::optional<AgentProcess> agent_;
};

TEST_F(EventsTest, AMatchingEventFileReachesTheBackendAndNothingElseDoes) {
  setup_.db.exec(
      "INSERT INTO events_config VALUES ('Logons', 'EventID', 4624, 'Security'), "
      "('Injected', 'EventID=4625 or 1', 1, 'Security'), ('Missing', 'EventID', 1, 'Application')");
  start();
  ASSERT_TRUE(log_has("Subscribing to event: Missing")) << log();
  ASSERT_TRUE(
      log_has("Windows event, channel: Application, query: Event/System[EventID=1]. "
              "The specified channel could not be found. (15007)"))
      << log();
  EXPECT_TRUE(
      log_has("Windows event, channel: Security, query: EventID=4625 or 1. "
              "The specified query is invalid. (15001)"))
      << log();
  EXPECT_TRUE(log_has("Subscribed to event: Logons")) << log();
  EXPECT_EQ(log().find("Subscribed to event: Missing"), std::string::npos) << log();

  // Not matched by any query; not event XML; then the one that counts.
  drop("1.xml", event_xml(4625, "2024-01-15T10:20:30.1234567Z", "alice"));
  drop("2.xml", "this is not an event");
  ASSERT_TRUE(log_has("Error parsing: ")) << log();
  const auto dropped = std::chrono::steady_clock::now();
  drop("3.xml", event_xml(4624, "2024-01-15T12:20:30.5+02:00", "bob"));
  ASSERT_TRUE(backend_.wait_for("requests", {{"endpoint", "events"}}, 1, 10s)) << log();
  const auto took = std::chrono::steady_clock::now() - dropped;
  EXPECT_LT(took, 5s);

  const json events = received_events();
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(
      events[0],
      json::parse(
          R"({"eventId":4624,"level":"0","message":"","data":{"TargetUserName":"bob"},"timestamp":"2024-01-15T10:20:30.500","user":"S-1-5-18"})"));
  const json request = backend_.requests("events").at(0);
  EXPECT_EQ(request["path"], "/v1/devices/receiver/");
  EXPECT_TRUE(request["signature"]["valid"].get<bool>()) << request["signature"].dump();
  EXPECT_EQ(request["json"]["deviceId"], setup_.device_id);

  // Every file was read once and is gone; the queue is empty; nothing else was sent.
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return fs::is_empty(event_log_.path() / "Security"); }, 5s));
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] { return setup_.db.query_int("SELECT COUNT(*) FROM events") == 0; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend_.requests("events").size(), 1u);

  // The agent stops promptly with its watcher running.
  agent_->send_signal(SIGINT);
  EXPECT_TRUE(agent_->wait_for_exit(15s).has_value());
}

TEST_F(EventsTest, EventsStoredWhileTheBackendRefusesGoOutLater) {
  setup_.db.exec("INSERT INTO events_config VALUES ('Logons', 'EventID', 4624, 'Security')");
  backend_.set_default("events", {{"status", 503}, {"body", {{"error", "busy"}}}});
  start();
  ASSERT_TRUE(log_has("Subscribed to event: Logons")) << log();
  drop("1.xml", event_xml(4624, "2024-01-15T10:00:00Z", "a"));
  ASSERT_TRUE(
      log_has("Error sending events to dorvale, will retry: Event push error message: "
              "503 - error: busy"))
      << log();
  EXPECT_EQ(setup_.db.query_int("SELECT COUNT(*) FROM events"), 1);

  // Accepting again: the next event (past the 2 s delay) sends the oldest stored one (a batch
  // is at most max_events rows), and the one after that the next.
  backend_.control("script/clear", {{"endpoint", "events"}});
  std::this_thread::sleep_for(2100ms);
  drop("2.xml", event_xml(4624, "2024-01-15T10:05:00Z", "b"));
  ASSERT_TRUE(quarn::testing::wait_until([&] { return received_events().size() == 1; }, 15s))
      << log();
  drop("3.xml", event_xml(4624, "2024-01-15T10:10:00Z", "c"));
  ASSERT_TRUE(quarn::testing::wait_until([&] { return received_events().size() == 2; }, 15s))
      << log();
  EXPECT_EQ(received_events()[0]["data"]["TargetUserName"], "a");
  EXPECT_EQ(received_events()[1]["data"]["TargetUserName"], "b");
  // The pushed row is deleted once the backend's answer is in, a moment after it recorded it.
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] { return setup_.db.query_int("SELECT COUNT(*) FROM events") == 1; }, 5s))
      << setup_.db.query_int("SELECT COUNT(*) FROM events");
}

TEST_F(EventsTest, WithoutEventsTheQueueIsStillPushedOnceTheDebounceHasPassed) {
  setup_.set("max_events", "100");
  setup_.set("max_events_debounce", R"({"secs":1,"nanos":0})");
  setup_.db.exec("INSERT INTO events_config VALUES ('Logons', 'EventID', 4624, 'Security')");
  auto options = setup_.options();
  options.env["KIV_EVENT_LOG_DIR"] = event_log_.path().string();
  options.env["KIV_EVENTS_QUIET_FLUSH_MS"] = "200";
  agent_.emplace(std::move(options));
  ASSERT_TRUE(log_has("(KIV_EVENTS_QUIET_FLUSH_MS)")) << log();
  ASSERT_TRUE(log_has("Subscribed to event: Logons")) << log();

  // One event, far below max_events: it goes out with the next push the debounce allows.
  drop("1.xml", event_xml(4624, "2024-01-15T10:00:00Z", "a"));
  ASSERT_TRUE(quarn::testing::wait_until([&] { return received_events().size() == 1; }, 10s))
      << log();
  // No further event: the timer alone keeps pushing, an empty batch once the debounce passes.
  const auto before = backend_.requests("events").size();
  ASSERT_TRUE(backend_.wait_for("requests", {{"endpoint", "events"}}, before + 1, 10s)) << log();
  EXPECT_EQ(backend_.requests("events").back()["json"]["events"], json::array());
  EXPECT_EQ(received_events().size(), 1u);
}

// An account that owns folders on a channel's path renames the channel folder and puts a link
// to a root-only folder in its place, then drops an event into the renamed folder: the agent
// must neither read nor delete what lies behind the link. It drops the moved folder and reads
// the folder put at the channel's path later.
TEST_F(EventsTest, AChannelFolderRenamedAndReplacedByALinkLeadsNowhereOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the account nobody";
  const fs::path vendor = event_log_.path() / "Vendor";
  fs::create_directories(vendor / "Operational");
  for (const fs::path& p : {vendor, vendor / "Operational"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  quarn::testing::TempDir root_only;
  const fs::path secret = root_only.path() / "secret.xml";
  quarn::testing::write_file(secret, event_xml(4624, "2024-01-15T10:00:00Z", "root-only"));
  fs::permissions(secret, fs::perms(0600));
  setup_.db.exec(
      "INSERT INTO events_config VALUES ('Vendor', 'EventID', 4624, 'Vendor/Operational')");
  start();
  ASSERT_TRUE(log_has("Subscribed to event: Vendor")) << log();

  // The account's own event goes out while the folder is in place.
  auto drop_event = [&](const std::string& name, const std::string& user) {
    return run_as_nobody(
        vendor, "printf '%s' \"$EVENT\" > Operational/.e && mv Operational/.e Operational/" + name,
        event_xml(4624, "2024-01-15T10:00:00Z", user));
  };
  ASSERT_EQ(drop_event("1.xml", "first"), 0);
  ASSERT_TRUE(quarn::testing::wait_until([&] { return received_user("first"); }, 15s)) << log();

  ASSERT_EQ(run_as_nobody(vendor, "mv Operational Op.real && ln -s '" + root_only.path().string() +
                                      "' Operational && echo '<x/>' > Op.real/secret.xml"),
            0);
  // Either the agent saw the folder go, or (the fault) it read through the link.
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] {
        return log().find("Event log channel folder Vendor/Operational was moved or removed") !=
                   std::string::npos ||
               received_user("root-only");
      },
      20s))
      << log();
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_FALSE(received_user("root-only"));

  // A real folder at the channel's path again: found, and events written into it are read.
  ASSERT_EQ(run_as_nobody(vendor, "rm Operational && mkdir Operational"), 0);
  ASSERT_TRUE(log_has("Event log channel folder Vendor/Operational found again")) << log();
  ASSERT_EQ(drop_event("2.xml", "second"), 0);
  ASSERT_TRUE(quarn::testing::wait_until([&] { return received_user("second"); }, 15s)) << log();

  EXPECT_EQ(quarn::testing::read_file(secret),
            event_xml(4624, "2024-01-15T10:00:00Z", "root-only"));
  EXPECT_FALSE(received_user("root-only"));
  EXPECT_EQ(received_events().size(), 2u) << received_events().dump();
  // The renamed folder is no channel any more: its file was not read.
  EXPECT_TRUE(fs::exists(vendor / "Op.real" / "secret.xml"));
}

// Event files far larger than any rendered event, while the backend refuses every push: each is
// deleted unread, nothing is queued, and the agent's memory does not follow their sizes.
TEST_F(EventsTest, OversizedEventFilesAreDeletedUnreadWithBoundedMemory) {
  setup_.set("max_events", "100");
  setup_.db.exec("INSERT INTO events_config VALUES ('Logons', 'EventID', 4624, 'Security')");
  backend_.set_default("events", {{"status", 503}, {"body", {{"error", "busy"}}}});
  start();
  ASSERT_TRUE(log_has("Subscribed to event: Logons")) << log();
  // A first small event, refused by the backend, is stored.
  drop("0.xml", event_xml(4624, "2024-01-15T10:00:00Z", "small"));
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] { return setup_.db.query_int("SELECT COUNT(*) FROM events") == 1; }, 15s))
      << log();
  const std::uint64_t peak_before = peak_resident_kib(agent_->pid());
  ASSERT_GT(peak_before, 0u);

  constexpr int kFiles = 120;
  const std::string big = event_xml(4624, "2024-01-15T10:00:00Z", std::string(1'000'000, 'x'));
  for (int i = 1; i <= kFiles; ++i) drop("big" + std::to_string(i) + ".xml", big);
  ASSERT_TRUE(
      quarn::testing::wait_until([&] { return fs::is_empty(event_log_.path() / "Security"); }, 60s))
      << log();
  // The first ten are logged one by one; the rest are counted once the minute is over.
  EXPECT_TRUE(
      log_has("Event file Security/big1.xml is larger than 65536 bytes; deleted unread", 5s))
      << log();
  std::size_t lines = 0;
  const std::string text = log();
  for (auto at = text.find("bytes; deleted unread"); at != std::string::npos;
       at = text.find("bytes; deleted unread", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(setup_.db.query_int("SELECT COUNT(*) FROM events"), 1);
  const std::uint64_t peak_after = peak_resident_kib(agent_->pid());
  // 120 MB went through the folder; reading even a tenth of it would show here.
  EXPECT_LT(peak_after, peak_before + 16 * 1024) << peak_before << " KiB before";
  EXPECT_TRUE(received_events().empty());
}

// Whoever may write to a channel folder makes names the agent passes over (links, hard links)
// and removes them, round after round: the agent's memory does not keep them, and its log holds
// a few of the hard links and a count, not a line for each.
TEST_F(EventsTest, NamesPassedOverAndRemovedLeaveNeitherMemoryNorALineEach) {
  setup_.db.exec("INSERT INTO events_config VALUES ('Logons', 'EventID', 4624, 'Security')");
  start();
  ASSERT_TRUE(log_has("Subscribed to event: Logons")) << log();
  quarn::testing::TempDir outside;
  const fs::path secret = outside.path() / "secret.xml";
  quarn::testing::write_file(secret, event_xml(4624, "2024-01-15T10:00:00Z", "secret"));
  const fs::path folder = event_log_.path() / "Security";

  int markers = 0;
  // An event file after everything made so far, matched by no query: once the agent has deleted
  // it, it has dealt with what came before.
  auto caught_up = [&] {
    const std::string name = "marker-" + std::to_string(++markers) + ".xml";
    drop(name, event_xml(1, "2024-01-15T10:00:00Z", "marker"));
    return quarn::testing::wait_until([&] { return !fs::exists(folder / name); }, 20s);
  };
  auto churn = [&](int round, int count, bool hard) {
    std::vector<fs::path> names;
    for (int i = 0; i < count; ++i) {
      const fs::path dot = folder / ".entry";
      if (hard) {
        fs::create_hard_link(secret, dot);
      } else {
        fs::create_symlink(secret, dot);
      }
      names.push_back(folder / ("passed-over-entry-" + std::to_string(round) + "-" +
                                std::to_string(i) + ".xml"));
      fs::rename(dot, names.back());
    }
    if (!caught_up()) return false;
    for (const auto& n : names) fs::remove(n);
    return true;
  };

  for (int round = 0; round < 5; ++round) ASSERT_TRUE(churn(round, 1000, false)) << log();
  ASSERT_TRUE(caught_up()) << log();
  const std::uint64_t before = resident_kib(agent_->pid());
  ASSERT_GT(before, 0u);
  constexpr int kRounds = 150;
  for (int round = 5; round < 5 + kRounds; ++round) {
    ASSERT_TRUE(churn(round, 1000, round % 10 == 0)) << log();
  }
  ASSERT_TRUE(caught_up()) << log();
  const std::uint64_t after = resident_kib(agent_->pid());
  std::cout << "resident memory of the agent: " << before << " KiB before, " << after
            << " KiB after 150,000 names\n";
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back in quarantine (256 MiB by default), so the resident
  // memory there follows every allocation made; the plain build checks it.
#else
  // Kept, 150,000 names would be tens of MiB (about 270 bytes each were seen).
  EXPECT_LT(after, before + 8 * 1024);
#endif

  // 15 rounds of 1,000 hard links: ten lines, the rest counted once the minute is over.
  std::size_t lines = 0;
  const std::string text = log();
  for (auto at = text.find("has another name outside its channel folder"); at != std::string::npos;
       at = text.find("has another name outside its channel folder", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 30u);  // at most three minutes went by
  EXPECT_TRUE(
      log_has(" more files passed over in the last minute (left unread or deleted "
              "unread), not logged one by one",
              75s))
      << log().substr(0, 20000);
  EXPECT_EQ(quarn::testing::read_file(secret), event_xml(4624, "2024-01-15T10:00:00Z", "secret"));
  EXPECT_TRUE(received_events().empty());
}

}  // namespace
}  // namespace quarn
