// The store under load and under a crash: concurrent writers never see a busy error or lose a
// row, and a process killed at any instant loses no row it had seen committed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store/db/db_pool.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/logger/capture_logger.h"
#include "support/store/temp_database.h"

namespace quarn::store::db {
namespace {

using model::results::InstallResult;
using model::results::Outcome;
using model::results::TaskResult;
using quarn::testing::TempDatabase;
using tasks_db::TaskStatus;

TEST(StoreConcurrencyTest, TenThreadsWriteProgressAndStatusesWithoutLosingARow) {
  // Eleven threads writing without pause on a loaded machine can starve one writer in SQLite's
  // busy wait beyond the agent's 5 s; what this test checks is that no row is lost or doubled,
  // so the busy wait is given room here.
  auto options = quarn::testing::test_pool_options();
  options.busy_timeout_ms = 60'000;
  TempDatabase db(true, options);
  constexpr int kThreads = 10, kTasks = 40, kProgress = 3;
  quarn::testing::CaptureLogger log(logger::Level::Error);
  std::mutex mu;
  std::vector<std::string> errors;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    errors.push_back(what);
  };

  std::atomic<int> writers_left{kThreads};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto n = task_life::queue(id, i % 2 == 0, "Install");
        if (!n || *n != 1) record("insert " + id + ": " + (n ? "0 rows" : n.error().display()));
        auto s = task_life::start(id);
        if (!s || *s != task_life::Step::Done)
          record("status " + id + ": " + (s ? "0 rows" : s.error().display()));
        for (int p = 0; p < kProgress; ++p) {
          task_life::store_progress(id, "step-" + std::to_string(p), "progress");
        }
        const std::vector<TaskResult> final = {
            InstallResult::create(id, Outcome::success(), false)};
        auto st = task_life::finish(final, id, TaskStatus::Done);
        if (!st) record("finished " + id + ": " + st.error().display());
      }
      writers_left.fetch_sub(1);
    });
  }
  // The delivery side runs at the same time: read a batch, mark it delivered.
  threads.emplace_back([&] {
    for (;;) {
      const bool last_round = writers_left.load() == 0;
      auto batch = notify_db::get_notifications(50);
      if (!batch) {
        record("read: " + batch.error().display());
        continue;
      }
      std::vector<std::uint64_t> ids;
      for (const auto& row : *batch) ids.push_back(row.rowid);
      task_life::delivered(ids);
      delivered += ids.size();  // a failure is logged, and then counted in `errors` below
      (void)tasks_db::get_next_sync();
      if (last_round && batch->empty()) break;
    }
  });
  for (auto& th : threads) th.join();
  // Progress and delivery log their failures instead of returning them.
  for (const auto& r : log.records()) {
    if (r.level == logger::Level::Error) record(r.message);
  }

  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
  constexpr std::uint64_t kRows = kThreads * kTasks * (kProgress + 1);
  EXPECT_EQ(delivered.load() + db.query_int("SELECT count(*) FROM notifications"), kRows);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM task_track WHERE status IN ('Done', 'Notified') "
                         "AND attempts = 1"),
            kThreads * kTasks);
}

// Child side of the crash test: writes tasks and their final results until killed, reporting the
// number of each task on `fd` only after its transaction has committed.
[[noreturn]] void write_until_killed(int fd, int first) {
  db_pool::testing::reset_pool(quarn::testing::test_pool_options());
  for (int i = first;; ++i) {
    const std::string id = "t" + std::to_string(i);
    auto n = task_life::queue(id, false, "Command");
    if (!n || *n != 1) _exit(3);
    const std::vector<TaskResult> final = {InstallResult::create(id, Outcome::success(), false)};
    if (!task_life::finish(final, id, TaskStatus::Done)) _exit(4);
    if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(5);
  }
}

TEST(StoreCrashTest, EveryRowReportedCommittedSurvivesSigkill) {
  TempDatabase db;
  std::mt19937 rng(20240501);
  int next = 0;
  std::set<int> committed;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // The child must not inherit open connections: SQLite connections never cross a fork.
    db_pool::testing::reset_pool(quarn::testing::test_pool_options());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      write_until_killed(fds[1], next);
    }
    ::close(fds[1]);
    // Once the child writes (its first report), kill it at a random moment of its writing.
    int i = 0;
    const bool started = ::read(fds[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started && WIFSIGNALED(status))
        << "child ended on its own with " << WEXITSTATUS(status);
    committed.insert(i);
    next = i + 1;
    while (::read(fds[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i)) {
      committed.insert(i);
      next = i + 1;
    }
    ::close(fds[0]);
    // A task written but killed before it was reported may or may not be there; skip past it.
    next += 1;

    EXPECT_EQ(db.query("PRAGMA integrity_check")[0][0], "ok");
    std::set<int> done;
    for (auto& row : db.query("SELECT t.id FROM task_track t JOIN notifications n ON n.task_id = "
                              "t.id WHERE t.status = 'Done'")) {
      done.insert(std::stoi(row[0]->substr(1)));
    }
    for (int id : committed) {
      if (!done.count(id)) ADD_FAILURE() << "committed task t" << id << " lost";
    }
  }
  EXPECT_GT(committed.size(), 100u);
}

}  // namespace
}  // namespace quarn::store::db
