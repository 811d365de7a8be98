// The event-log source's Linux stand-in (a folder per channel, watched with inotify): what is
// delivered, once, to whom; the refusals with the event log's own codes; channel folders moved
// away and links on the way, which never lead the source outside; files that are no events;
// stopping without a thread left behind.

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

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime gives the heap it holds for the program (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/platform/event_channel_folders.h"

namespace quarn::platform {
namespace {

namespace event_log = platform::event_log_source;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using event_log::Notification;
using event_log::NotifyAction;
using event_log::Session;
using quarn::testing::entries_in;
using quarn::testing::event_xml;
using quarn::testing::TempDir;
using quarn::testing::wait_until;
using quarn::testing::write_file;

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

// The heap this process holds now: the blocks in use, not what the allocator keeps for reuse
// (nor, under AddressSanitizer, what it holds back in quarantine).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

class EventLogSourceTest : public quarn::testing::EventChannelFolders {};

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
  write_file(channel("Security") / "old.xml", event_xml(4624));  // before the subscription
  Session session(root_.path());
  Inbox logons, failures, sysmon;
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4624]", logons.callback()));
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4625]", failures.callback()));
  ASSERT_TRUE(session.subscribe("Microsoft-Windows-Sysmon/Operational", "Event/System[EventID=1]",
                                sysmon.callback()));

  drop("Security", "a.xml", event_xml(4624));
  write_file(channel("Security") / "b.xml", event_xml(4625));  // written in place: counted at close
  drop("Security", "c.xml", event_xml(4000));                  // matches no query
  drop("Microsoft-Windows-Sysmon/Operational", "d.xml", event_xml(1));
  drop("Security", "e.xml", event_xml(4624));

  ASSERT_TRUE(logons.wait_for(2));
  ASSERT_TRUE(failures.wait_for(1));
  ASSERT_TRUE(sysmon.wait_for(1));
  EXPECT_EQ(logons.got(), (std::vector<std::string>{event_xml(4624), event_xml(4624)}));
  EXPECT_EQ(failures.got(), (std::vector<std::string>{event_xml(4625)}));
  EXPECT_EQ(sysmon.got(), (std::vector<std::string>{event_xml(1)}));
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
  drop("Security", "a.xml", event_xml(4624));
  drop("Security", "b.txt", "not xml at all");
  ASSERT_TRUE(first.wait_for(2));
  ASSERT_TRUE(second.wait_for(2));
  EXPECT_EQ(first.got(), (std::vector<std::string>{event_xml(4624), "not xml at all"}));
  EXPECT_EQ(second.got(), first.got());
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
  drop("Security", "0.xml", event_xml(1));
  ASSERT_TRUE(wait_until([&] { return count() == 1; }, 5s));  // the source is held in there
  for (int i = 2; i <= files + 1; ++i) drop("Security", std::to_string(i) + ".xml", event_xml(i));
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();

  ASSERT_TRUE(wait_until([&] { return count() >= static_cast<std::size_t>(files) + 1; }, 60s))
      << count();
  EXPECT_TRUE(wait_until([&] { return entries_in(channel("Security")) == 0; }, 10s));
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
    write_file(outside.path() / c.behind, event_xml(4624));

    Reports reports;
    Session session(root_.path(), reports.report());
    Inbox inbox;
    ASSERT_TRUE(session.subscribe(c.channel, "Event/System[EventID=4624]", inbox.callback()));
    drop(c.channel, "first.xml", event_xml(4624));
    ASSERT_TRUE(inbox.wait_for(1));

    fs::rename(channel(c.moved), channel(c.moved_to));
    fs::create_directory_symlink(outside.path(), channel(c.moved));
    write_file(channel(c.dropped), event_xml(4624));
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
    drop(c.channel, "last.xml", event_xml(4624));
    ASSERT_TRUE(inbox.wait_for(2));

    EXPECT_EQ(inbox.got().size(), 2u);
    EXPECT_EQ(quarn::testing::read_file(outside.path() / c.behind), event_xml(4624));
    EXPECT_TRUE(fs::exists(channel(c.dropped)));
  }
}

// What lies in a channel folder but is no event: never read, never followed; too large to be
// one, deleted unread. Each is followed by an ordinary event, whose delivery shows the odd one
// was dealt with (the source takes files in order) and the source was not held up by it.
TEST_F(EventLogSourceTest, FilesThatAreNoEventsAreNeverRead) {
  TempDir outside;
  write_file(outside.path() / "secret.xml", event_xml(4624));
  const fs::path folder = channel("Security");
  // Exactly as large as an event can be: the XML padded with a comment.
  std::string largest = event_xml(4624) + "<!--";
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
    drop("Security", std::string("after-") + c.name, event_xml(4624));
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
  EXPECT_EQ(quarn::testing::read_file(outside.path() / "secret.xml"), event_xml(4624));
}

// Whoever may write to a channel folder can make names the source passes over (links, hard
// links) and remove them again, without end. What the source remembers of them goes with their
// names, so its heap stays flat however many went by; and of the ones it reports, it reports a
// few a minute and then one line counting the rest.
TEST_F(EventLogSourceTest, NamesPassedOverAndRemovedCostNothingLastingAndFewLines) {
  TempDir outside;
  write_file(outside.path() / "secret.xml", event_xml(4624));
  const fs::path folder = channel("Security");
  Reports reports;
  Session session(root_.path(), reports.report());
  Inbox inbox;
  ASSERT_TRUE(session.subscribe("Security", "Event/System[EventID=4624]", inbox.callback()));
  std::size_t delivered = 0;
  // An event after everything made so far: once it is handed over, the source has dealt with
  // what came before it.
  auto caught_up = [&] {
    drop("Security", "marker-" + std::to_string(delivered) + ".xml", event_xml(4624));
    return inbox.wait_for(++delivered);
  };
  // Names long enough to be kept on the heap, each made under a dot name and moved in.
  auto churn = [&](int round, int count, const std::function<void(const fs::path&)>& make) {
    std::vector<fs::path> names;
    for (int i = 0; i < count; ++i) {
      const fs::path dot = folder / ".entry";
      make(dot);
      names.push_back(folder / ("passed-over-entry-" + std::to_string(round) + "-" +
                                std::to_string(i) + ".xml"));
      fs::rename(dot, names.back());
    }
    if (!caught_up()) return false;
    for (const auto& n : names) fs::remove(n);
    return true;
  };
  auto link = [&](const fs::path& p) { fs::create_symlink(outside.path() / "secret.xml", p); };
  auto hard_link = [&](const fs::path& p) {
    fs::create_hard_link(outside.path() / "secret.xml", p);
  };

  ASSERT_TRUE(churn(0, 1000, link));
  ASSERT_TRUE(caught_up());
  const std::size_t before = heap_in_use();
  constexpr int kRounds = 40;
  for (int round = 1; round <= kRounds; ++round) ASSERT_TRUE(churn(round, 1000, link));
  ASSERT_TRUE(caught_up());
  const std::size_t after = heap_in_use();
  // 40,000 names kept would take several MiB (about 100 bytes each at the least).
  EXPECT_LT(after, before + 512 * 1024) << before << " bytes before";

  // Hard links are reported: ten of them, then a count of the rest once the minute is over.
  const auto first_line = std::chrono::steady_clock::now();
  ASSERT_TRUE(churn(kRounds + 1, 500, hard_link));
  auto lines_about_files = [&] {
    std::lock_guard<std::mutex> lock(reports.mu);
    return std::count_if(reports.lines.begin(), reports.lines.end(), [](const std::string& l) {
      return l.rfind("Event file Security/passed-over-entry-", 0) == 0;
    });
  };
  EXPECT_EQ(lines_about_files(), event_log::kToldPerMinute);
  const std::string counted =
      "Event log channel folder Security: " + std::to_string(500 - event_log::kToldPerMinute) +
      " more files passed over in the last minute (left unread or deleted unread), not logged "
      "one by one";
  // Within the minute the lines are counted, not written.
  if (std::chrono::steady_clock::now() - first_line < 50s) {
    EXPECT_FALSE(reports.has(counted));
  }
  EXPECT_TRUE(wait_until([&] { return reports.has(counted); }, 75s));
  // Nothing behind the links was read, changed or deleted.
  EXPECT_EQ(quarn::testing::read_file(outside.path() / "secret.xml"), event_xml(4624));
  for (const auto& text : inbox.got()) EXPECT_EQ(text, event_xml(4624));
  EXPECT_EQ(inbox.got().size(), delivered);
}

}  // namespace
}  // namespace quarn::platform
