// 1,000 no-op Command tasks through the queue: each one stored as a received task (its task_track
// row and cached body), picked by `sync_tasks_runner_loop` (no pause between passes), run through
// the powershell.exe stand-in, and finished in the store (progress record, telemetry row, result
// and status).
//
// The reference is the same stand-in started bare, 1,000 times, with the same program, arguments,
// environment and standard input: `posix_spawnp`, the script written to its standard input, both
// outputs read to their ends with `poll`, `waitpid`. It is measured in the same run, in rounds of
// 50 bare runs, 50 `run_script` runs and 50 queued tasks, so that a drift of the machine's speed
// falls on the figure and its reference alike; the median of the rounds' overheads is reported
// beside the overall one, as the steadier figure on a loaded machine.
//
// Reported per task: the wall time through the queue, the bare run's time, their difference (the
// agent's overhead beyond the child process), the `run_script` time, and the agent process's CPU
// time (user + system of all its threads; the stand-in children are not counted), split into the
// part that starting and reaping the stand-in costs the agent (measured on the `run_script` runs)
// and the rest.
//
// Two smaller benchmarks take the overhead apart: the same queue with tasks that start no
// process (the loop, the cancel race and the store alone), and the store calls of one Command
// run without the loop.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bare_spawn.h"
#include "client/backend/dorvale_client.h"
#include "client/tasks_cache.h"
#include "core/sync.h"
#include "jobs/task_loops.h"
#include "model/results/metric.h"
#include "model/results/shared_command_structs.h"
#include "model/task_model.h"
#include "net/http_client.h"
#include "store/db/init.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "store/db/telemetry_db.h"
#include "support/core/standins.h"
#include "support/store/temp_database.h"
#include "system/shell/powershell.h"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 1000;
// The Command benchmark measures in rounds of this many runs of each kind, so that a drift of the
// machine's speed falls on the figure and its reference alike.
constexpr int kRoundTasks = 50;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// `count` bare runs of the stand-in as `run_script("$null")` starts it; the wall time.
double bare_runs(int count) {
  const std::string program(system::shell::kProgram);
  const std::vector<std::string> args = system::shell::arguments();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!bench::bare_run(program, args, "$null\n")) return -1;
  }
  return seconds_since(start);
}

// Queues `count` tasks made by `make` as received tasks, runs `sync_tasks_runner_loop` (no pause
// between passes) on a runtime of its own until the last one has status `final_status`, and gives
// the wall time and the agent process's CPU time. `wait_first` is called before the store is
// polled (cheap waits). Dropping the runtime ends the loop, which never ends on its own, so
// nothing of it runs while the next round measures something else.
struct QueueRun {
  double wall = 0;
  double cpu = 0;
  bool all_finished = false;
};
template <class Make, class WaitFirst>
QueueRun run_through_queue(int count, testing::TempDatabase& db, Make make,
                           const std::string& final_status, WaitFirst wait_first,
                           std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
  client::tasks_cache::testing::clear();
  db.exec("DELETE FROM task_track; DELETE FROM notifications; DELETE FROM telemetry;");
  for (int i = 0; i < count; ++i)
    (void)client::tasks_cache::insert(make("bench-" + std::to_string(i)));

  core::Runtime runtime(4);
  auto client = client::backend::DorvaleClient::create();
  core::BroadcastSender<std::string> cancel_tx(runtime.executor(), 64);
  jobs::RunnerOptions options;
  options.period = std::chrono::nanoseconds::zero();

  QueueRun out;
  const double cpu_before = process_cpu_seconds();
  const auto start = Clock::now();
  core::spawn(
      runtime.executor(), "sync_tasks_runner_loop",
      jobs::sync_tasks_runner_loop(client, *net::HttpClient::build({}), cancel_tx, options));
  wait_first();
  // The last task's row changes last: after everything of the runs before it was stored.
  const std::string last = "SELECT COUNT(*) FROM task_track WHERE id = 'bench-" +
                           std::to_string(count - 1) + "' AND status = '" + final_status + "'";
  while (db.query_int(last) == 0) std::this_thread::sleep_for(poll);
  out.wall = seconds_since(start);
  out.cpu = process_cpu_seconds() - cpu_before;
  out.all_finished = db.query_int("SELECT COUNT(*) FROM task_track WHERE status = '" +
                                  final_status + "'") == count;
  return out;
}

// The figures of one benchmark run, summed over its rounds.
struct Totals {
  double queue_wall = 0, queue_cpu = 0, bare = 0, run_script = 0, run_script_cpu = 0;
  std::vector<double> round_overheads;  // ms per task, of single rounds
  bool ok = true;
};

// One round: kRoundTasks bare runs, kRoundTasks `run_script` runs, kRoundTasks Command tasks
// through the queue. `calls` counts the stand-in's calls so far.
void command_round(testing::TempDatabase& db, const testing::Standins& standins, int& calls,
                   Totals& totals) {
  const double bare = bare_runs(kRoundTasks);
  if (bare < 0) totals.ok = false;
  {
    core::Runtime runtime(1);
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    runtime.block_on([]() -> core::Task<void> {
      for (int i = 0; i < kRoundTasks; ++i) (void)co_await system::shell::run_script("$null");
    }());
    totals.run_script += seconds_since(start);
    totals.run_script_cpu += process_cpu_seconds() - cpu_before;
  }
  calls += 2 * kRoundTasks;
  // Waiting costs the agent process CPU too, so it starts with coarse file tests, until the
  // stand-in run before the round's last has written its "done" mark; the end of the last one
  // is then looked for closely, so that a round's time does not overshoot by a polling step.
  calls += kRoundTasks;
  const auto mark = [&](int call) {
    return standins.dir() / testing::kPowerShellProgram / "calls" /
           (std::to_string(call) + ".done");
  };
  auto make = [](std::string id) {
    model::Task t;
    t.id = std::move(id);
    t.kind = model::Command{model::DefaultShell{"$null"}};
    return t;
  };
  const QueueRun queued = run_through_queue(
      kRoundTasks, db, make, "Done",
      [&] {
        while (!std::filesystem::exists(mark(calls - 2))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        while (!std::filesystem::exists(mark(calls - 1))) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      },
      std::chrono::microseconds(100));
  totals.ok = totals.ok && queued.all_finished;
  totals.queue_wall += queued.wall;
  totals.queue_cpu += queued.cpu;
  totals.bare += bare;
  totals.round_overheads.push_back((queued.wall - bare) * 1000 / kRoundTasks);
}

void BM_CommandTasksThroughTheQueue(benchmark::State& state) {
  testing::TempDatabase db;
  store::db::init_database([](const store::db::settings_db::LogSettings&) {});
  testing::Standins standins;
  standins.answer(testing::kPowerShellProgram, {});

  Totals totals;
  for (auto _ : state) {
    int calls = 0;
    for (int round = 0; round < kTasks / kRoundTasks; ++round) {
      command_round(db, standins, calls, totals);
    }
    if (!totals.ok) state.SkipWithError("a bare run failed or a task did not end Done");
  }

  const auto per_task = [](double seconds) { return seconds * 1000 / kTasks; };
  state.counters["ms_per_task"] = per_task(totals.queue_wall);
  state.counters["bare_spawn_ms_per_run"] = per_task(totals.bare);
  state.counters["overhead_ms_per_task"] = per_task(totals.queue_wall - totals.bare);
  auto& rounds = totals.round_overheads;
  if (!rounds.empty()) {
    std::sort(rounds.begin(), rounds.end());
    state.counters["median_round_overhead_ms"] = rounds[rounds.size() / 2];
  }
  state.counters["run_script_ms_per_run"] = per_task(totals.run_script);
  state.counters["agent_cpu_ms_per_task"] = per_task(totals.queue_cpu);
  // The agent's CPU spent starting and reaping the stand-in, and the rest (store, loop, results).
  state.counters["spawn_cpu_ms_per_run"] = per_task(totals.run_script_cpu);
  state.counters["queue_cpu_ms_per_task"] = per_task(totals.queue_cpu - totals.run_script_cpu);
}
BENCHMARK(BM_CommandTasksThroughTheQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The loop's own cost without any process: 1,000 tasks that the dispatch refuses at once (a
// CancelTask is never executed; its row ends Failed without results), each still picked, taken
// from the cache, raced against the cancel broadcast and finished in the store.
void BM_ProcessFreeTasksThroughTheQueue(benchmark::State& state) {
  testing::TempDatabase db;
  store::db::init_database([](const store::db::settings_db::LogSettings&) {});
  QueueRun queued;
  for (auto _ : state) {
    auto make = [](std::string id) {
      model::Task t;
      t.id = std::move(id);
      t.kind = model::CancelTask{"elsewhere"};
      return t;
    };
    queued = run_through_queue(kTasks, db, make, "Failed", [] {});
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
  store::db::init_database([](const store::db::settings_db::LogSettings&) {});
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    db.exec("DELETE FROM task_track; DELETE FROM notifications; DELETE FROM telemetry;");
    for (int i = 0; i < kTasks; ++i) {
      (void)store::db::task_life::queue("bench-" + std::to_string(i), false, "Command");
    }
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      auto row = store::db::tasks_db::get_next_sync();
      if (!row) {
        state.SkipWithError("queue ran dry");
        break;
      }
      (void)store::db::task_life::start(row->id);
      store::db::task_life::store_progress(row->id, std::nullopt,
                                           "Starting to execute: " + row->id);
      store::db::telemetry_db::insert(
          model::results::MetricKind::Task,
          std::string(R"({"duration_as_millis":12,"successful":true,"type":"command"})"));
      std::vector<model::results::TaskResult> done;
      done.emplace_back(
          model::results::CommandResult::create(row->id, std::nullopt, std::nullopt, 0));
      (void)store::db::task_life::finish(done, row->id, store::db::tasks_db::TaskStatus::Done);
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
