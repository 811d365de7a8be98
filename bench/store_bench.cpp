// Throughput of the task queue in the agent database: the whole life of a task in the store
// (enqueue, take, set InProgress, store its final result with its status, mark it delivered),
// and the cost of the pieces. Runs on a real database file in a temporary data folder.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "command/shared_command_structs.h"
#include "db/task_life.h"
#include "db/db_pool.h"
#include "db/notify_db.h"
#include "db/tasks_db.h"
#include "support/temp_database.h"

namespace {

using namespace quarn;
using db::tasks_db::TaskStatus;

void empty_tables() {
  if (!db::tasks_db::purge() || !db::notify_db::purge()) std::abort();
}

// Delivers everything stored so far, as the delivery job does: batches of 100.
void deliver_all() {
  for (;;) {
    auto batch = db::notify_db::get_notifications(100);
    if (!batch) std::abort();
    if (batch->empty()) return;
    std::vector<std::uint64_t> ids;
    for (const auto& row : *batch) ids.push_back(row.rowid);
    if (!db::task_life::delivered(ids)) std::abort();
  }
}

// range(0): tasks per iteration; range(1): tasks queued ahead of the runner at once; range(2): 1
// for the queue index the agent adds at start (`tasks_db::ensure_queue_index`), 0 for the bare
// migrated schema, to show what the unindexed scan of task_track costs once many finished rows
// pile up before the clean-up.
void BM_TaskLifeCycle(benchmark::State& state) {
  testing::TempDatabase database;
  const int tasks = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  if (state.range(2) != 0) {
    db::tasks_db::ensure_queue_index();
  }
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_tables();
    state.ResumeTiming();
    for (int done = 0; done < tasks; done += burst) {
      for (int i = 0; i < burst; ++i) {
        if (db::task_life::queue("task-" + std::to_string(serial++), false, "Command")
                .value_or(0) != 1) {
          std::abort();
        }
      }
      for (int i = 0; i < burst; ++i) {
        auto row = db::tasks_db::get_next_sync();
        if (!row || !db::task_life::start(row->id)) std::abort();
        const std::vector<command::TaskResult> results = {
            command::CommandResult::create(row->id, std::string("ok"), std::nullopt, 0)};
        if (!db::task_life::finish(results, row->id, TaskStatus::Done)) std::abort();
      }
      deliver_all();
    }
  }
  state.counters["tasks_per_second"] =
      benchmark::Counter(static_cast<double>(tasks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TaskLifeCycle)
    ->ArgNames({"tasks", "burst", "index"})
    ->Args({10000, 100, 0})
    ->Args({10000, 10000, 0})
    ->Args({1000, 100, 0})
    ->Args({10000, 100, 1})
    ->Args({10000, 10000, 1})
    ->Args({1000, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Checkout(benchmark::State& state) {
  testing::TempDatabase database;
  const bool write = state.range(0) != 0;
  for (auto _ : state) {
    auto conn = write ? db::db_pool::write_connection() : db::db_pool::read_connection();
    benchmark::DoNotOptimize(conn.ok());
  }
}
BENCHMARK(BM_Checkout)->Arg(0)->Arg(1);

void BM_InsertFinished(benchmark::State& state) {
  testing::TempDatabase database;
  const std::vector<command::TaskResult> results = {
      command::CommandResult::create("task", std::string("ok"), std::nullopt, 0)};
  for (auto _ : state) {
    if (!db::task_life::finish(results, "task", TaskStatus::Done)) std::abort();
  }
}
BENCHMARK(BM_InsertFinished);

}  // namespace

BENCHMARK_MAIN();
