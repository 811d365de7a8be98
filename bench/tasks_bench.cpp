// 1,000 no-op Command tasks through the queue: each one stored as a received task (its task_track
// row and cached body), picked by `sync_tasks_runner_loop` (no pause between passes), run through
// the powershell.exe stand-in, and finished in the store (progress record, telemetry row, result
// and status). The same 1,000 stand-in runs are timed alone through `run_script` first.
//
// Reported per task: the wall time through the queue, the stand-in's own run time, their
// difference (the agent's overhead), and the agent process's CPU time (user + system of all its
// threads; the stand-in children are not counted), split into the part that starting and reaping
// the stand-in costs the agent (measured on the runs alone) and the rest. On a loaded machine the
// wall-time difference is noisy (the stand-in's time varies by milliseconds); the CPU split is
// the steadier figure.
//
// Two smaller benchmarks take the overhead apart: the same queue with tasks that start no
// process (the loop, the cancel race and the store alone), and the store calls of one Command
// run without the loop.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "command/metric.h"
#include "command/shared_command_structs.h"
#include "core/sync.h"
#include "db/init.h"
#include "db/notify_db.h"
#include "db/task_life.h"
#include "db/tasks_db.h"
#include "db/telemetry_db.h"
#include "dorvale_client/dorvale_client.h"
#include "net/http_client.h"
#include "shell/powershell.h"
#include "support/standins.h"
#include "support/temp_database.h"
#include "task_model.h"
#include "tasks_cache.h"
#include "threads/task_loops.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 1000;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Queues kTasks tasks made by `make` as received tasks, runs `sync_tasks_runner_loop` (no pause
// between passes) until the last one has status `final_status`, and gives the wall time and the
// agent process's CPU time. `wait_first` is called before the store is polled (cheap waits).
struct QueueRun {
  double wall = 0;
  double cpu = 0;
  bool all_finished = false;
};
template <class Make, class WaitFirst>
QueueRun run_through_queue(rt::Runtime& runtime, testing::TempDatabase& db, Make make,
                           const std::string& final_status, WaitFirst wait_first) {
  tasks_cache::testing::clear();
  db.exec("DELETE FROM task_track; DELETE FROM notifications; DELETE FROM telemetry;");
  for (int i = 0; i < kTasks; ++i) (void)tasks_cache::insert(make("bench-" + std::to_string(i)));

  auto client = dorvale_client::DorvaleClient::create();
  rt::BroadcastSender<std::string> cancel_tx(runtime.executor(), 64);
  threads::task_jobs::RunnerOptions options;
  options.period = std::chrono::nanoseconds::zero();

  QueueRun out;
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  rt::spawn(runtime.executor(), "sync_tasks_runner_loop",
            threads::task_jobs::sync_tasks_runner_loop(client, *net::HttpClient::build({}),
                                                       cancel_tx, options));
  wait_first();
  // The last task's row changes last: after everything of the runs before it was stored.
  const std::string last = "SELECT COUNT(*) FROM task_track WHERE id = 'bench-" +
                           std::to_string(kTasks - 1) + "' AND status = '" + final_status + "'";
  while (db.query_int(last) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.wall = seconds_since(start);
  out.cpu = process_cpu_seconds() - cpu_before;
  out.all_finished = db.query_int("SELECT COUNT(*) FROM task_track WHERE status = '" +
                                  final_status + "'") == kTasks;
  return out;
}

void BM_CommandTasksThroughTheQueue(benchmark::State& state) {
  testing::TempDatabase db;
  db::init_database([](const db::settings_db::LogSettings&) {});
  testing::Standins standins;
  standins.answer(testing::kPowerShellProgram, {});
  rt::Runtime runtime(4);

  QueueRun queued;
  double standin_alone = 0, standin_cpu = 0;
  for (auto _ : state) {
    // The stand-in alone first: once started, the loop polls the queue for the rest of the run.
    const double cpu_alone = process_cpu_seconds();
    const auto alone = Clock::now();
    runtime.block_on([]() -> rt::Task<void> {
      for (int i = 0; i < kTasks; ++i) (void)co_await shell::powershell::run_script("$null");
    }());
    standin_alone = seconds_since(alone);
    standin_cpu = process_cpu_seconds() - cpu_alone;

    // Waiting costs the agent process CPU too, so it starts with a file test: until the last
    // stand-in run has written its "done" mark (calls 0 to 999 were the runs alone).
    const auto last_mark = standins.dir() / testing::kPowerShellProgram / "calls" /
                           (std::to_string(2 * kTasks - 1) + ".done");
    auto make = [](std::string id) {
      task_model::Task t;
      t.id = std::move(id);
      t.kind = task_model::Command{task_model::DefaultShell{"$null"}};
      return t;
    };
    queued = run_through_queue(runtime, db, make, "Done", [&] {
      while (!std::filesystem::exists(last_mark)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (!queued.all_finished) state.SkipWithError("not every task ended Done");
  }
  // The loop never ends on its own: dropping the runtime ends it (after the last iteration).

  state.counters["ms_per_task"] = queued.wall * 1000 / kTasks;
  state.counters["standin_ms_per_run"] = standin_alone * 1000 / kTasks;
  state.counters["overhead_ms_per_task"] = (queued.wall - standin_alone) * 1000 / kTasks;
  state.counters["agent_cpu_ms_per_task"] = queued.cpu * 1000 / kTasks;
  // The agent's CPU spent starting and reaping the stand-in, and the rest (store, loop, results).
  state.counters["spawn_cpu_ms_per_run"] = standin_cpu * 1000 / kTasks;
  state.counters["queue_cpu_ms_per_task"] = (queued.cpu - standin_cpu) * 1000 / kTasks;
}
BENCHMARK(BM_CommandTasksThroughTheQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The loop's own cost without any process: 1,000 tasks that the dispatch refuses at once (a
// CancelTask is never executed; its row ends Failed without results), each still picked, taken
// from the cache, raced against the cancel broadcast and finished in the store.
void BM_ProcessFreeTasksThroughTheQueue(benchmark::State& state) {
  testing::TempDatabase db;
  db::init_database([](const db::settings_db::LogSettings&) {});
  rt::Runtime runtime(4);
  QueueRun queued;
  for (auto _ : state) {
    auto make = [](std::string id) {
      task_model::Task t;
      t.id = std::move(id);
      t.kind = task_model::CancelTask{"elsewhere"};
      return t;
    };
    queued = run_through_queue(runtime, db, make, "Failed", [] {});
    if (!queued.all_finished) state.SkipWithError("not every task ended Failed");
  }
  state.counters["ms_per_task"] = queued.wall * 1000 / kTasks;
  state.counters["agent_cpu_ms_per_task"] = queued.cpu * 1000 / kTasks;
}
BENCHMARK(BM_ProcessFreeTasksThroughTheQueue)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The store's part of the same 1,000 runs without processes or the loop: what `run_task` and
// the loop write and read for one Command task (next row, InProgress, the progress record, the
// telemetry row, the result with Done).
void BM_StoreStepsOfOneCommandTask(benchmark::State& state) {
  testing::TempDatabase db;
  db::init_database([](const db::settings_db::LogSettings&) {});
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    db.exec("DELETE FROM task_track; DELETE FROM notifications; DELETE FROM telemetry;");
    for (int i = 0; i < kTasks; ++i) {
      (void)db::task_life::queue("bench-" + std::to_string(i), false, "Command");
    }
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      auto row = db::tasks_db::get_next_sync();
      if (!row) {
        state.SkipWithError("queue ran dry");
        break;
      }
      (void)db::task_life::start(row->id);
      (void)db::task_life::store_progress(row->id, std::nullopt, "Starting to execute: " + row->id);
      db::telemetry_db::insert(
          command::MetricKind::Task,
          std::string(R"({"duration_as_millis":12,"successful":true,"type":"command"})"));
      std::vector<command::TaskResult> done;
      done.emplace_back(command::CommandResult::create(row->id, std::nullopt, std::nullopt, 0));
      (void)db::task_life::finish(done, row->id, db::tasks_db::TaskStatus::Done);
    }
    wall = seconds_since(start);
    cpu = process_cpu_seconds() - cpu_before;
  }
  state.counters["wall_ms_per_task"] = wall * 1000 / kTasks;
  state.counters["cpu_ms_per_task"] = cpu * 1000 / kTasks;
}
BENCHMARK(BM_StoreStepsOfOneCommandTask)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
