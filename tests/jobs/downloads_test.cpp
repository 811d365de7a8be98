#include "jobs/downloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "execution/install/step_download_lock.h"
#include "store/db/settings_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"
#include "system/files/file_system.h"

// Platform headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::model::Task;
using quarn::testing::CaptureLogger;
using quarn::testing::wait_until;

model::package::PackageStep step(const std::string& id) {
  model::package::PackageStep s;
  s.id = id;
  return s;
}

Task install_task(const std::string& id, std::vector<model::package::PackageStep> steps) {
  Task t;
  t.id = id;
  model::package::Package p;
  p.name = "pkg";
  p.steps = std::move(steps);
  t.kind = quarn::model::Install{p};
  return t;
}

Task command_task(const std::string& id) {
  Task t;
  t.id = id;
  t.kind = quarn::model::Command{quarn::model::DefaultShell{"Get-Date"}};
  return t;
}

// A fetch of one step for the worker: records its calls; a step named in `hold` waits until the
// test releases it (or the worker drops it), one named in `failing` fails.
struct FakePrepare {
  std::mutex mu;
  std::vector<std::string> labels;
  std::vector<std::string> finished;
  std::set<std::string> hold;
  std::set<std::string> failing;
  std::atomic<bool> release{false};
  std::atomic<int> dropped{0};

  PrepareStep fn() {
    return [this](std::string task_id, std::string label,
                  model::package::PackageStep s) -> core::Task<core::Status> {
      (void)task_id;
      {
        std::lock_guard<std::mutex> g(mu);
        labels.push_back(label);
      }
      struct Dropped {
        FakePrepare* self;
        bool done = false;
        ~Dropped() {
          if (!done) ++self->dropped;
        }
      } guard{this};
      if (hold.count(s.id) != 0) {
        while (!release.load()) co_await core::sleep(5ms);
      }
      guard.done = true;
      {
        std::lock_guard<std::mutex> g(mu);
        finished.push_back(s.id);
      }
      if (failing.count(s.id) != 0)
        co_return core::fail(core::Error("outer text", core::Error("cause")));
      co_return core::Status{};
    };
  }
  // The labels and finished steps of the tasks under test (the end marker left out).
  std::vector<std::string> labels_now() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& l : labels) {
      if (l != "Background: end/end") out.push_back(l);
    }
    return out;
  }
  std::set<std::string> finished_now() {
    std::lock_guard<std::mutex> g(mu);
    return {finished.begin(), finished.end()};
  }
};

class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() : runtime_(2), cancel_tx_(runtime_.executor(), 64) {
    auto [tx, rx] = core::make_queue<std::vector<Task>>(runtime_.executor());
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Runs one worker over `lists`, then closes the queue and waits for the worker to end.
  void run_worker(std::vector<std::vector<Task>> lists,
                  const std::function<void()>& while_running = nullptr) {
    // Closing the queue drops what it still holds: a last list marks the end of the work.
    lists.push_back({install_task("end", {step("end")})});
    for (auto& l : lists) ASSERT_TRUE(tx_->send(std::move(l)));
    std::atomic<bool> ended{false};
    auto job = [](core::QueueReceiver<std::vector<Task>> rx, core::BroadcastSender<std::string> tx,
                  PrepareStep prepare, std::atomic<bool>* ended) -> core::Task<void> {
      co_await run_background_downloads(std::move(rx), std::move(tx), std::move(prepare));
      ended->store(true);
    };
    core::spawn(runtime_.executor(), "worker",
                job(std::move(*rx_), cancel_tx_, prepare_.fn(), &ended));
    rx_.reset();
    if (while_running) while_running();
    ASSERT_TRUE(wait_until([&] { return prepare_.finished_now().count("end") != 0; }, 10s));
    tx_.reset();  // closes the queue once the lists are taken
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 10s));
  }

  CaptureLogger logger_;
  core::Runtime runtime_;
  core::BroadcastSender<std::string> cancel_tx_;
  std::optional<core::QueueSender<std::vector<Task>>> tx_;
  std::optional<core::QueueReceiver<std::vector<Task>>> rx_;
  FakePrepare prepare_;
};

TEST_F(DownloaderTest, StepsInOrderFailuresLoggedAndOtherKindsPassedOver) {
  prepare_.failing = {"s2"};
  run_worker({{command_task("c1"), install_task("t1", {step("s1"), step("s2"), step("s3")})}});
  EXPECT_EQ(
      prepare_.labels_now(),
      (std::vector<std::string>{"Background: t1/s1", "Background: t1/s2", "Background: t1/s3"}));
  EXPECT_TRUE(
      logger_.contains(logger::Level::Debug, "Starting download for t1, step s1 in background"));
  EXPECT_TRUE(
      logger_.contains(logger::Level::Debug, "Background download for t1, step s1 finished"));
  // The error's own text, without its causes.
  EXPECT_TRUE(logger_.contains(logger::Level::Debug,
                               "Background download for t1, step s2 failed: outer text"));
  EXPECT_FALSE(logger_.contains("outer text: cause"));
  EXPECT_TRUE(
      logger_.contains(logger::Level::Debug, "Background download for t1, step s3 finished"));
  EXPECT_FALSE(logger_.contains("c1"));
}

TEST_F(DownloaderTest, ConditionsSkipTheWholeTask) {
  model::package::PackageStep conditioned = step("s2");
  conditioned.conditions = model::package::PackageCondition{{}, "and"};
  Task with_step_conditions = install_task("t1", {step("s1"), conditioned, step("s3")});
  Task package_conditions_no_steps = install_task("t2", {});
  std::get<quarn::model::Install>(package_conditions_no_steps.kind.value()).package.conditions =
      model::package::PackageCondition{{}, "or"};
  run_worker({{with_step_conditions, package_conditions_no_steps}});
  EXPECT_TRUE(prepare_.labels_now().empty());
  EXPECT_TRUE(logger_.contains(logger::Level::Debug,
                               "Skipping download for t1, as it has conditions to check"));
  EXPECT_FALSE(logger_.contains("t2"));
}

TEST_F(DownloaderTest, BusyStepIsSkippedAndLocksFollowTaskAndStepIds) {
  // Another copy of the task (the runner's) holds step s1: its lock is found by ids, not by the
  // copy's own record.
  auto held = execution::install::step_download_lock("t1", "s1")->try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(execution::install::step_download_lock("t1", "s1"),
            execution::install::step_download_lock("t1", "s1"));
  EXPECT_NE(execution::install::step_download_lock("t1", "s1"),
            execution::install::step_download_lock("t2", "s1"));
  run_worker({{install_task("t1", {step("s1"), step("s2")})}});
  EXPECT_EQ(prepare_.labels_now(), (std::vector<std::string>{"Background: t1/s2"}));
  EXPECT_TRUE(logger_.contains(logger::Level::Debug,
                               "Download for t1, step s1 is already running, skipping"));
  // Each lock was let go after its outcome was logged.
  EXPECT_TRUE(execution::install::step_download_lock("t1", "s2")->try_acquire().has_value());
}

TEST_F(DownloaderTest, CancelStopsTheRunningStepAndDropsTheRest) {
  prepare_.hold = {"s2"};
  run_worker(
      {{install_task("t1", {step("s1"), step("s2"), step("s3")}), install_task("t9", {step("a")})}},
      [&] {
        ASSERT_TRUE(wait_until([&] { return prepare_.labels_now().size() == 2; }));
        // Another task's cancellation does not concern this download.
        cancel_tx_.send("t5");
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(prepare_.dropped.load(), 0);
        cancel_tx_.send("t1");
        ASSERT_TRUE(wait_until(
            [&] { return logger_.contains("Background download for t1, step s2 canceled"); }));
      });
  EXPECT_EQ(prepare_.dropped.load(), 1);
  EXPECT_EQ(
      prepare_.labels_now(),
      (std::vector<std::string>{"Background: t1/s1", "Background: t1/s2", "Background: t9/a"}));
  EXPECT_FALSE(logger_.contains("step s3"));
  EXPECT_TRUE(execution::install::step_download_lock("t1", "s2")->try_acquire().has_value());
}

// ---- the clean-up pass ----

void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(CleanDownloadsTest, DeletesOldFoldersAndSparesThoseOfLiveTasks) {
  quarn::testing::TempDatabase db;
  CaptureLogger logger;
  core::Runtime runtime(2);
  const fs::path location = db.dir() / "Downloads";
  struct Folder {
    const char* name;
    std::optional<store::db::tasks_db::TaskStatus> status;  // of its task row; none: no row
    std::chrono::seconds age;
    bool kept;
    bool agents = true;  // made by the agent; else by someone else, with a file of theirs
  };
  using S = store::db::tasks_db::TaskStatus;
  const Folder folders[] = {
      {"old-done", S::Done, 7200s, false},
      {"old-failed", S::Failed, 7200s, false},
      {"old-no-row", std::nullopt, 7200s, false},
      {"old-queued", S::Queued, 7200s, true},
      {"old-running", S::InProgress, 7200s, true},
      {"old-restarting", S::Restarting, 7200s, true},
      {"recent-done", S::Done, 600s, true},
      // The download location may be any folder: what the agent did not make stays, whatever
      // its name or age.
      {"alice", std::nullopt, 7200s, true, false},
      {"old-foreign-done", S::Done, 7200s, true, false},
      {"recent-foreign", std::nullopt, 600s, true, false},
  };
  for (const auto& f : folders) {
    if (f.agents) {
      ASSERT_TRUE(
          runtime.block_on(system::files::create_step_folder(location / f.name / "step")).ok());
    } else {
      fs::create_directories(location / f.name / "step");
      quarn::testing::write_file(location / f.name / "step" / "notes.txt", "mine");
    }
    set_age(location / f.name, f.age);
    if (f.status) {
      ASSERT_TRUE(store::db::task_life::queue(f.name, false, "Install").ok());
      ASSERT_TRUE(store::db::task_life::testing::set_status(f.name, *f.status).ok());
    }
  }
  // A file directly in the location and a folder deeper down are never candidates.
  quarn::testing::write_file(location / "loose-file", "x");
  set_age(location / "loose-file", 7200s);

  runtime.block_on(clean_downloads_pass(location, 3600s));
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(location / f.name), f.kept);
    // Said once the folder is old enough to have gone, had it been the agent's.
    const bool left_as_foreign =
        logger.contains(logger::Level::Debug, "Leaving '" + (location / f.name).string() +
                                                  "': not a task download folder of this agent");
    EXPECT_EQ(left_as_foreign, !f.agents && f.age >= 3600s);
  }
  EXPECT_EQ(quarn::testing::read_file(location / "alice" / "step" / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(location / "loose-file"));
}

TEST(CleanDownloadsTest, RefusesToWorkInTheDataFolderOrAFolderAboveIt) {
  quarn::testing::TempDir outer;
  fs::create_directories(outer / "data");
  quarn::testing::ScopedEnv data_env("KIV_DATA_DIR", (outer / "data").string());
  core::Runtime runtime(2);
  for (const fs::path& location : {outer.path(), outer / "data"}) {
    SCOPED_TRACE(location);
    // Even a folder the agent made is left where the clean-up must not work.
    ASSERT_TRUE(runtime.block_on(system::files::create_task_folder(location / "other")).ok());
    set_age(location / "other", 7200s);
    CaptureLogger logger;
    runtime.block_on(clean_downloads_pass(location, 0s));
    EXPECT_TRUE(fs::exists(outer / "data"));
    EXPECT_TRUE(fs::exists(location / "other"));
    EXPECT_TRUE(logger.contains(logger::Level::Error, "nothing deleted"));
  }
}

// The keeping time from `keep_downloads_for_minutes` as the agent reads it, up to "for ever"
// (the largest value): a folder two hours old goes when the time is shorter and stays otherwise,
// and the pass says which time it used.
TEST(CleanDownloadsTest, AKeepingTimeUpToForEverKeepsYoungerFolders) {
  quarn::testing::TempDatabase db;
  core::Runtime runtime(2);
  const fs::path location = db.dir() / "Downloads";
  struct Case {
    std::uint64_t minutes;
    bool kept;
    const char* used;  // as the pass logs it
  };
  const Case cases[] = {
      {0, false, "0ns"},
      {1, false, "60s"},
      {119, false, "7140s"},
      {121, true, "7260s"},
      // The largest count of minutes whose seconds fit in nanoseconds, and the first beyond it.
      {153'722'867, true, "9223372020s"},
      {153'722'868, true, "9223372036s"},
      {std::uint64_t{1} << 63, true, "9223372036s"},
      {std::numeric_limits<std::uint64_t>::max(), true, "9223372036s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    ASSERT_TRUE(runtime.block_on(system::files::create_task_folder(location / "kept-task")).ok());
    set_age(location / "kept-task", 7200s);
    ASSERT_TRUE(
        store::db::settings_db::set("keep_downloads_for_minutes", std::to_string(c.minutes)).ok());
    const auto keep_for = client::backend::DorvaleClient::create()->settings().keep_downloads_for();
    ASSERT_TRUE(keep_for.has_value());
    CaptureLogger logger;
    runtime.block_on(clean_downloads_pass(location, *keep_for));
    EXPECT_EQ(fs::exists(location / "kept-task"), c.kept);
    EXPECT_TRUE(
        logger.contains(logger::Level::Debug, std::string("Deleting dirs older than ") + c.used));
    fs::remove_all(location / "kept-task");
  }
}

// The location is checked at every pass as when it was set: one that has become a link, another
// account's folder or a folder others may write is not worked in, and the old task folders found
// there stay.
TEST(CleanDownloadsTest, LeavesALocationThatIsNoLongerTheAgentsToWorkIn) {
  quarn::testing::TempDatabase db;
  core::Runtime runtime(2);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& location)> arrange;  // gives the location to clean
    std::string why;
  };
  const Case cases[] = {
      {"replaced by a link",
       [&](const fs::path& location) {
         const fs::path link = location.string() + "-link";
         fs::create_directory_symlink(location, link);
         return link;
       },
       "is a link"},
      {"writable by its group",
       [&](const fs::path& location) {
         fs::permissions(location, fs::perms(0770));
         return location;
       },
       "may be written by other accounts (mode 0770)"},
      {"another account's",
       [&](const fs::path& location) {
         EXPECT_EQ(::chown(location.c_str(), 65534, 65534), 0);
         return location;
       },
       "belongs to another account (user id 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && std::string(c.name) == "another account's") continue;
    const fs::path location = db.dir() / c.name;
    ASSERT_TRUE(runtime.block_on(system::files::create_task_folder(location / "old")).ok());
    set_age(location / "old", 7200s);
    const fs::path cleaned = c.arrange(location);
    CaptureLogger logger;
    runtime.block_on(clean_downloads_pass(cleaned, 0s));
    EXPECT_TRUE(fs::exists(location / "old"));
    EXPECT_TRUE(logger.contains(logger::Level::Error,
                                "Download location '" + cleaned.string() + "' cannot be used: "));
    EXPECT_TRUE(logger.contains(logger::Level::Error, c.why + "; nothing deleted"));
  }
}

}  // namespace
}  // namespace quarn::jobs
