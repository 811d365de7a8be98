// The event-log source's Linux stand-in (a folder per channel, watched with inotify) and the
// subscription callback that hands rendered events to the event-log job: what is delivered,
// once, to whom; the refusals with the event log's own codes; channel folders moved away and
// links on the way, which never lead the source outside; files that are no events; holding the
// source back while the job's channel is full; stopping without a thread left behind.

#include "platform/event_log_source.h"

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

// Collects what the source reports.
struct Reports {
  std::mutex mu;
  std::vector<std::string> lines;
  event_log::Report report() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool wait_for(const std::string& text) {
    return wait_until([&] { return has(text); }, 10s);
  }
};

class EventLogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "Security");
    fs::create_directories(root_.path() / "Microsoft-Windows-Sysmon" / "Operational");
    fs::create_directory_symlink(root_.path() / "Security", root_.path() / "Linked");
    fs::create_directory_symlink("Microsoft-Windows-Sysmon", root_.path() / "Via");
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
      // Links on the way are not followed, wherever they point.
      {"Linked", "Event/System[EventID=1]", event_log::kChannelNotFound},
      {"Via/Operational", "Event/System[EventID=1]", event_log::kChannelNotFound},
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
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 2, 1 << 20);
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

// Held back long enough, the watch overflows and its notifications are lost: the source then
// reads what waits in the folder, every file once, however many there are.
TEST_F(EventLogSourceTest, AfterTheWatchOverflowsEveryWaitingFileIsReadOnce) {
  std::size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued == 0 || queued > 100'000) GTEST_SKIP() << "inotify queue of " << queued;
  // Each file dropped gives two notifications (the dot name closed, the rename).
  const int files = static_cast<int>(queued / 2) + 1000;

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> texts;
  Session session(root_.path());
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID>0]",
                                [&](const Notification& n) -> std::uint32_t {
                                  auto text = n.render();
                                  std::unique_lock<std::mutex> lock(mu);
                                  texts.push_back(text ? *text : "");
                                  cv.notify_all();
                                  cv.wait(lock, [&] { return open; });
                                  return 0;
                                }));
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return texts.size();
  };
  drop("Security", "0.xml", xml(1));
  ASSERT_TRUE(wait_until([&] { return count() == 1; }, 5s));  // the source is held in there
  for (int i = 2; i <= files + 1; ++i) drop("Security", std::to_string(i) + ".xml", xml(i));
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();

  ASSERT_TRUE(wait_until([&] { return count() >= static_cast<std::size_t>(files) + 1; }, 60s))
      << count();
  EXPECT_TRUE(wait_until([&] { return files_in(channel("Security")) == 0; }, 10s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(files) + 1);
  const std::set<std::string> distinct(texts.begin(), texts.end());
  EXPECT_EQ(distinct.size(), texts.size());
}

// Whoever owns a folder on a channel's path can move it and put a link in its place. The source
// then drops the folder, reads nothing through the link (and deletes nothing there), and reads
// a real folder put at the channel's path again.
TEST_F(EventLogSourceTest, AMovedChannelFolderIsDroppedAndNothingBehindALinkIsRead) {
  struct Case {
    const char* channel;
    const char* moved;     // the folder renamed: the channel folder itself or one above it
    const char* moved_to;  // its new name
    const char* dropped;   // where the event is then written, in the moved folder
    const char* behind;    // where the same name lies behind the link
  };
  const Case cases[] = {
      {"Vendor/Operational", "Vendor/Operational", "Vendor/Op.real", "Vendor/Op.real/secret.xml",
       "secret.xml"},
      {"Vendor/Sub/Operational", "Vendor/Sub", "Vendor/Sub.real",
       "Vendor/Sub.real/Operational/secret.xml", "Operational/secret.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    fs::remove_all(root_.path() / "Vendor");
    fs::create_directories(channel(c.channel));
    TempDir outside;
    fs::create_directories((outside.path() / c.behind).parent_path());
    write_file(outside.path() / c.behind, xml(4624));

    Reports reports;
    Session session(root_.path(), reports.report());
    Inbox inbox;
    ASSERT_TRUE(session.subscribe(c.channel, "Event/System[EventID=4624]", inbox.callback()));
    drop(c.channel, "first.xml", xml(4624));
    ASSERT_TRUE(inbox.wait_for(1));

    fs::rename(channel(c.moved), channel(c.moved_to));
    fs::create_directory_symlink(outside.path(), channel(c.moved));
    write_file(channel(c.dropped), xml(4624));
    const std::string lost = std::string("Event log channel folder ") + c.channel +
                             " was moved or removed; its events are not read until a folder is "
                             "found at its path again";
    // Either the source saw the folder go, or (the fault) it read through the link.
    ASSERT_TRUE(wait_until([&] { return reports.has(lost) || inbox.got().size() > 1; }, 10s));
    EXPECT_EQ(inbox.got().size(), 1u);
    EXPECT_TRUE(fs::exists(outside.path() / c.behind));
    ASSERT_TRUE(reports.has(lost));

    fs::remove(channel(c.moved));
    fs::create_directories(channel(c.channel));
    ASSERT_TRUE(reports.wait_for(std::string("Event log channel folder ") + c.channel +
                                 " found again; events written to it from now on are read"));
    drop(c.channel, "last.xml", xml(4624));
    ASSERT_TRUE(inbox.wait_for(2));

    EXPECT_EQ(inbox.got().size(), 2u);
    EXPECT_EQ(quarn::testing::read_file(outside.path() / c.behind), xml(4624));
    EXPECT_TRUE(fs::exists(channel(c.dropped)));
  }
}

// What lies in a channel folder but is no event: never read, never followed; too large to be
// one, deleted unread. Each is followed by an ordinary event, whose delivery shows the odd one
// was dealt with (the source takes files in order) and the source was not held up by it.
TEST_F(EventLogSourceTest, FilesThatAreNoEventsAreNeverRead) {
  TempDir outside;
  write_file(outside.path() / "secret.xml", xml(4624));
  const fs::path folder = channel("Security");
  // Exactly as large as an event can be: the XML padded with a comment.
  std::string largest = xml(4624) + "<!--";
  largest += std::string(event_log::kMaxEventBytes - largest.size() - 3, 'x') + "-->";
  ASSERT_EQ(largest.size(), event_log::kMaxEventBytes);
  const std::string too_large =
      " is larger than " + std::to_string(event_log::kMaxEventBytes) + " bytes; deleted unread";

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // makes the entry at this (dot) path
    bool delivered;
    bool stays;
    std::string report;  // after "Event file Security/<name>"; empty: none
  };
  const Case cases[] = {
      {"link.xml", [&](const fs::path& p) { fs::create_symlink(outside.path() / "secret.xml", p); },
       false, true, ""},
      {"hard.xml",
       [&](const fs::path& p) { fs::create_hard_link(outside.path() / "secret.xml", p); }, false,
       true, " has another name outside its channel folder; left unread"},
      {"fifo.xml", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, true,
       ""},
      {"big.xml", [&](const fs::path& p) { write_file(p, largest + " "); }, false, false,
       too_large},
      {"sparse.xml",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       false, false, too_large},
      {"largest.xml", [&](const fs::path& p) { write_file(p, largest); }, true, false, ""},
  };

  Reports reports;
  Session session(root_.path(), reports.report());
  Inbox inbox;
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4624]", inbox.callback()));
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dot = folder / (std::string(".") + c.name);
    c.make(dot);
    fs::rename(dot, folder / c.name);
    drop("Security", std::string("after-") + c.name, xml(4624));
    expected += c.delivered ? 2 : 1;
    ASSERT_TRUE(inbox.wait_for(expected));
    EXPECT_EQ(inbox.got().size(), expected);
    if (c.delivered) {
      EXPECT_EQ(inbox.got()[expected - 2], largest);
    }
    EXPECT_TRUE(wait_until([&] { return fs::exists(folder / c.name) == c.stays; }, 5s));
    if (!c.report.empty()) {
      EXPECT_TRUE(reports.has(std::string("Event file Security/") + c.name + c.report));
    }
  }
  EXPECT_EQ(quarn::testing::read_file(outside.path() / "secret.xml"), xml(4624));
}

TEST(RenderedEventChannelTest, HoldsTheSenderBackByCountOrBytes) {
  rt::Runtime rt(1);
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
  rt::Runtime rt(1);
  auto ch = std::make_shared<RenderedEventChannel>(rt.executor(), 4, 1 << 20);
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
