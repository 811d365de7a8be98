// The event-log source's Linux stand-in (a folder per channel, watched with inotify) and the
// subscription callback that hands rendered events to the event-log job: what is delivered,
// once, to whom; the refusals with the event log's own codes; holding the source back while the
// job's channel is full; stopping without a thread left behind.

#include "platform/event_log_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/rendered_event_channel.h"
#include "events/windows_events.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace quarn::events {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using event_log::Notification;
using event_log::NotifyAction;
using event_log::Session;
using quarn::testing::TempDir;
using quarn::testing::wait_until;
using quarn::testing::write_file;

std::string xml(int id) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><EventID>" +
         std::to_string(id) + "</EventID></System></Event>";
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Collects what a subscription is handed.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> texts;
  event_log::Callback callback() {
    return [this](const Notification& n) -> std::uint32_t {
      auto text = n.render();
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(text ? *text : "render failed: " + text.error().display());
      return 0;
    };
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu);
    return texts;
  }
  bool wait_for(std::size_t n) {
    return wait_until([&] { return got().size() >= n; }, 5s);
  }
};

class EventLogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "Security");
    fs::create_directories(root_.path() / "Microsoft-Windows-Sysmon" / "Operational");
  }
  fs::path channel(const std::string& name) const { return root_.path() / name; }
  // Drops an event the way a writer should: written under a dot name, then renamed in.
  void drop(const std::string& ch, const std::string& name, const std::string& text) {
    write_file(channel(ch) / ("." + name), text);
    fs::rename(channel(ch) / ("." + name), channel(ch) / name);
  }

  TempDir root_;
};

TEST_F(EventLogSourceTest, RefusalsCarryTheEventLogsCodes) {
  struct Case {
    const char* channel;
    const char* query;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"Application", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"../Security", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"/etc", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"Security/..", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"Security", "Event/System[EventID=", event_log::kInvalidQuery},
      {"Security", "", event_log::kInvalidQuery},
  };
  Session session(root_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.query);
    Inbox inbox;
    auto st = session.subscribe(c.channel, c.query, inbox.callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    EXPECT_EQ(st.error().message, event_log::error_text(c.code));
  }
  EXPECT_EQ(event_log::error_text(event_log::kChannelNotFound),
            "The specified channel could not be found. (15007)");
}

TEST_F(EventLogSourceTest, DeliversNewMatchingEventsOnceAndDeletesTheirFiles) {
  write_file(channel("Security") / "old.xml", xml(4624));  // before the subscription
  Session session(root_.path());
  Inbox logons, failures, sysmon;
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4624]", logons.callback()));
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4625]", failures.callback()));
  ASSERT_TRUE(session.subscribe("Microsoft-Windows-Sysmon/Operational", "Event/System[EventID=1]",
                                sysmon.callback()));

  drop("Security", "a.xml", xml(4624));
  write_file(channel("Security") / "b.xml", xml(4625));  // written in place: counted at close
  drop("Security", "c.xml", xml(4000));                  // matches no query
  drop("Microsoft-Windows-Sysmon/Operational", "d.xml", xml(1));
  drop("Security", "e.xml", xml(4624));

  ASSERT_TRUE(logons.wait_for(2));
  ASSERT_TRUE(failures.wait_for(1));
  ASSERT_TRUE(sysmon.wait_for(1));
  EXPECT_EQ(logons.got(), (std::vector<std::string>{xml(4624), xml(4624)}));
  EXPECT_EQ(failures.got(), (std::vector<std::string>{xml(4625)}));
  EXPECT_EQ(sysmon.got(), (std::vector<std::string>{xml(1)}));
  // Read files are gone, whether matched or not; the old one and dot files are left alone.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(channel("Security") / "c.xml"); }, 5s));
  EXPECT_TRUE(fs::exists(channel("Security") / "old.xml"));
  EXPECT_FALSE(fs::exists(channel("Security") / "a.xml"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logons.got().size(), 2u);
}

TEST_F(EventLogSourceTest, TwoMatchingSubscriptionsEachGetTheEventAndNonXmlGoesToAll) {
  Session session(root_.path());
  Inbox first, second;
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4624]", first.callback()));
  ASSERT_TRUE(session.subscribe("Security", "*[System[EventID=4624]]", second.callback()));
  drop("Security", "a.xml", xml(4624));
  drop("Security", "b.txt", "not xml at all");
  ASSERT_TRUE(first.wait_for(2));
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(first.got(), (std::vector<std::string>{xml(4624), "not xml at all"}));
  EXPECT_EQ(second.got(), first.got());
}

TEST_F(EventLogSourceTest, AFullChannelHoldsTheSourceBackWithoutLosingEvents) {
  rt::Runtime rt(1);
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 2);
  windows_events::SenderCell cell{ch};
  const std::size_t threads_before = thread_count();
  {
    Session session(root_.path());
    ASSERT_TRUE(
        session.subscribe("Security", "Event/System[EventID=4624]", [&cell](const Notification& n) {
          return windows_events::render_event_callback(n, &cell);
        }));
    for (int i = 0; i < 6; ++i) drop("Security", "e" + std::to_string(i) + ".xml", xml(4624));
    // Two in the channel, the third waiting for room: its file and the later ones stay.
    ASSERT_TRUE(wait_until([&] { return ch->size() == 2; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ch->size(), 2u);
    EXPECT_EQ(files_in(channel("Security")), 4u);

    std::vector<std::string> got;
    ASSERT_TRUE(wait_until(
        [&] {
          while (auto t = ch->try_receive()) got.push_back(*t);
          return got.size() == 6;
        },
        5s));
    EXPECT_TRUE(wait_until([&] { return files_in(channel("Security")) == 0; }, 5s));

    // Full again, then the job goes as it does: the session stops, closing releases the waiting
    // sender; the two events handed over are the job's to store, the refused one and the one
    // behind it keep their files.
    for (int i = 0; i < 4; ++i) drop("Security", "f" + std::to_string(i) + ".xml", xml(4624));
    ASSERT_TRUE(wait_until([&] { return ch->size() == 2; }, 5s));
    session.stop();
    EXPECT_EQ(ch->close().size(), 2u);
  }
  EXPECT_EQ(files_in(channel("Security")), 2u);
  EXPECT_TRUE(fs::exists(channel("Security") / "f2.xml"));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(RenderEventCallbackTest, HandsOverTrimmedTextOrSaysWhyNot) {
  rt::Runtime rt(1);
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 4);
  windows_events::SenderCell cell{ch};
  Notification deliver;
  deliver.render = [] { return Result<std::string>(std::string("\0\0<Event/>\0\0\0", 14)); };
  EXPECT_EQ(windows_events::render_event_callback(deliver, &cell), 0u);
  EXPECT_EQ(ch->try_receive(), std::optional<std::string>("<Event/>"));

  Notification error;
  error.action = NotifyAction::Error;
  error.error_code = 15007;
  Notification unreadable;
  unreadable.render = [] { return Result<std::string>(fail("Permission denied (13)")); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(windows_events::render_event_callback(error, &cell), 1u);
  EXPECT_EQ(windows_events::render_event_callback(unreadable, &cell), 1u);
  EXPECT_EQ(windows_events::render_event_callback(deliver, nullptr), 1u);
  (void)ch->close();
  EXPECT_EQ(windows_events::render_event_callback(deliver, &cell), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error in the subscriber: EVT_SUBSCRIBE_NOTIFY_ACTION(0)\n"
            "EvtRender: Event couldn't be rendered: Permission denied (13)\n"
            "Error obtaining ref to sender\n"
            "Error sending the event: channel closed\n");
}

TEST(QueryTextTest, OnlyElementNamesAreSplicedIn) {
  EXPECT_EQ(windows_events::query_text("EventID", 4624), "Event/System[EventID=4624]");
  EXPECT_EQ(windows_events::query_text("Level", -1), "Event/System[Level=-1]");
  struct Case {
    const char* query;
    bool ok;
  };
  const Case cases[] = {{"EventID", true},         {"Level", true},
                        {"_x.y-z1", true},         {"", false},
                        {"1Level", false},         {"EventID or 1", false},
                        {"EventID]|//*[1", false}, {"Event/Level", false},
                        {"Level\n", false},        {"x:y", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(windows_events::valid_query_name(c.query), c.ok);
  }
}

}  // namespace
}  // namespace quarn::events
