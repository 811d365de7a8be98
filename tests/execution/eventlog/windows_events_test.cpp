// The subscription callback that hands rendered events to the event-log job and the bounded
// channel between them: holding the event-log source back while the channel is full, without
// losing an event; what the callback hands over or refuses; the query text.

#include "execution/eventlog/windows_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "execution/eventlog/rendered_event_channel.h"
#include "platform/event_log_source.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/platform/event_channel_folders.h"

namespace quarn::execution::eventlog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using event_log::Notification;
using event_log::NotifyAction;
using event_log::Session;
using quarn::testing::entries_in;
using quarn::testing::event_xml;
using quarn::testing::TempDir;
using quarn::testing::thread_count;
using quarn::testing::wait_until;
using quarn::testing::write_file;

class RenderedEventSourceTest : public quarn::testing::EventChannelFolders {};

TEST_F(RenderedEventSourceTest, AFullChannelHoldsTheSourceBackWithoutLosingEvents) {
  core::Runtime rt(1);
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 2, 1 << 20);
  eventlog::SenderCell cell{ch};
  const std::size_t threads_before = thread_count();
  {
    Session session(root_.path());
    ASSERT_TRUE(session.subscribe(
        "Security", "Event/System[EventID=4624]",
        [&cell](const Notification& n) { return eventlog::render_event_callback(n, &cell); }));
    for (int i = 0; i < 6; ++i) drop("Security", "e" + std::to_string(i) + ".xml", event_xml(4624));
    // Two in the channel, the third waiting for room: its file and the later ones stay.
    ASSERT_TRUE(wait_until([&] { return ch->size() == 2; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ch->size(), 2u);
    EXPECT_EQ(entries_in(channel("Security")), 4u);

    std::vector<std::string> got;
    ASSERT_TRUE(wait_until(
        [&] {
          while (auto t = ch->try_receive()) got.push_back(*t);
          return got.size() == 6;
        },
        5s));
    EXPECT_TRUE(wait_until([&] { return entries_in(channel("Security")) == 0; }, 5s));

    // Full again, then the job goes as it does: the session stops, closing releases the waiting
    // sender; the two events handed over are the job's to store, the refused one and the one
    // behind it keep their files.
    for (int i = 0; i < 4; ++i) drop("Security", "f" + std::to_string(i) + ".xml", event_xml(4624));
    ASSERT_TRUE(wait_until([&] { return ch->size() == 2; }, 5s));
    session.stop();
    EXPECT_EQ(ch->close().size(), 2u);
  }
  EXPECT_EQ(entries_in(channel("Security")), 2u);
  EXPECT_TRUE(fs::exists(channel("Security") / "f2.xml"));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(RenderedEventChannelTest, HoldsTheSenderBackByCountOrBytes) {
  core::Runtime rt(1);
  struct Case {
    std::size_t capacity, budget, size;
  };
  // Held back by the count, then by the bytes; a text larger than the budget still goes alone.
  const Case cases[] = {{2, 1000, 10}, {100, 100, 60}, {100, 100, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), c.capacity, c.budget);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ch->send(std::string(c.size, static_cast<char>('a' + i))));
        ++sent;
      }
    });
    const std::size_t fits = std::min(c.capacity, std::max<std::size_t>(1, c.budget / c.size));
    ASSERT_TRUE(wait_until([&] { return ch->size() == fits; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent.load(), static_cast<int>(fits));
    std::string got;
    ASSERT_TRUE(wait_until(
        [&] {
          while (auto t = ch->try_receive()) got += t->front();
          return got.size() == 3;
        },
        5s));
    sender.join();
    EXPECT_EQ(got, "abc");
  }
}

TEST(RenderEventCallbackTest, HandsOverTrimmedTextOrSaysWhyNot) {
  core::Runtime rt(1);
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 4, 1 << 20);
  eventlog::SenderCell cell{ch};
  Notification deliver;
  deliver.render = [] { return core::Result<std::string>(std::string("\0\0<Event/>\0\0\0", 14)); };
  EXPECT_EQ(eventlog::render_event_callback(deliver, &cell), 0u);
  EXPECT_EQ(ch->try_receive(), std::optional<std::string>("<Event/>"));

  Notification error;
  error.action = NotifyAction::Error;
  error.error_code = 15007;
  Notification unreadable;
  unreadable.render = [] {
    return core::Result<std::string>(core::fail("Permission denied (13)"));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(eventlog::render_event_callback(error, &cell), 1u);
  EXPECT_EQ(eventlog::render_event_callback(unreadable, &cell), 1u);
  EXPECT_EQ(eventlog::render_event_callback(deliver, nullptr), 1u);
  (void)ch->close();
  EXPECT_EQ(eventlog::render_event_callback(deliver, &cell), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error in the subscriber: EVT_SUBSCRIBE_NOTIFY_ACTION(0)\n"
            "EvtRender: Event couldn't be rendered: Permission denied (13)\n"
            "Error obtaining ref to sender\n"
            "Error sending the event: channel closed\n");
}

TEST(QueryTextTest, OnlyElementNamesAreSplicedIn) {
  EXPECT_EQ(eventlog::query_text("EventID", 4624), "Event/System[EventID=4624]");
  EXPECT_EQ(eventlog::query_text("Level", -1), "Event/System[Level=-1]");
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
    EXPECT_EQ(eventlog::valid_query_name(c.query), c.ok);
  }
}

}  // namespace
}  // namespace quarn::execution::eventlog
