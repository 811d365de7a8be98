// Throughput of the task queue in the agent database: the whole life of a task in the store
// (enqueue, take, set InProgress, store its final result with its status, mark it delivered),
// and the cost of the pieces. Runs on a real database file in a temporary data folder.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/results/shared_command_structs.h"
#include "platform/memory_tuning.h"
#include "store/db/db_pool.h"
#include "store/db/notify_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/store/temp_database.h"

namespace {

using namespace quarn;
using store::db::tasks_db::TaskStatus;

void empty_tables() {
  if (!store::db::tasks_db::purge() || !store::db::notify_db::purge()) std::abort();
}

// Delivers everything stored so far, as the delivery job does: batches of 100. A batch that comes
// back (its rows were not removed: the store logged why) ends the run.
void deliver_all() {
  std::uint64_t last_first = 0;
  for (;;) {
    auto batch = store::db::notify_db::get_notifications(100);
    if (!batch) std::abort();
    if (batch->empty()) return;
    if (batch->front().rowid == last_first) std::abort();
    last_first = batch->front().rowid;
    std::vector<std::uint64_t> ids;
    for (const auto& row : *batch) ids.push_back(row.rowid);
    store::db::task_life::delivered(ids);
  }
}

// Runs range(0) tasks per iteration in bursts of range(1): queue a burst, run each of it, deliver
// what was stored. The tables are emptied between iterations, outside the timing.
template <class Queue, class RunOne, class Deliver>
void one_cycle(int tasks, int burst, int& serial, Queue& queue, RunOne& run_one, Deliver& deliver) {
  for (int done = 0; done < tasks; done += burst) {
    for (int i = 0; i < burst; ++i) queue("task-" + std::to_string(serial++));
    for (int i = 0; i < burst; ++i) run_one();
    deliver();
  }
}

template <class Queue, class RunOne, class Deliver>
void run_cycles(benchmark::State& state, Queue queue, RunOne run_one, Deliver deliver) {
  const int tasks = static_cast<int>(state.range(0));
  const int burst = static_cast<int>(state.range(1));
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_tables();
    state.ResumeTiming();
    one_cycle(tasks, burst, serial, queue, run_one, deliver);
  }
  state.counters["tasks_per_second"] =
      benchmark::Counter(static_cast<double>(tasks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void agent_queue(const std::string& id) {
  if (store::db::task_life::queue(id, false, "Command").value_or(0) != 1) std::abort();
}

void agent_run_one() {
  auto row = store::db::tasks_db::get_next_sync();
  if (!row || !store::db::task_life::start(row->id)) std::abort();
  // Built as the runner builds a run's records: moved in, never copied.
  std::vector<model::results::TaskResult> results;
  results.emplace_back(
      model::results::CommandResult::create(row->id, std::string("ok"), std::nullopt, 0));
  if (!store::db::task_life::finish(results, row->id, TaskStatus::Done)) std::abort();
}

// range(0): tasks per iteration; range(1): tasks queued ahead of the runner at once; range(2): 1
// for the queue index the agent adds at start (`tasks_db::ensure_queue_index`), 0 for the bare
// migrated schema, to show what the unindexed scan of task_track costs once many finished rows
// pile up before the clean-up.
void BM_TaskLifeCycle(benchmark::State& state) {
  testing::TempDatabase database;
  if (state.range(2) != 0) store::db::tasks_db::ensure_queue_index();
  run_cycles(state, agent_queue, agent_run_one, deliver_all);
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

// The reference: the same statements on the same schema (migrated by the agent, WAL, NORMAL),
// run bare on one SQLite connection with every statement prepared once, and the result body a
// ready-made text (the agent's figure also includes writing and reading the result's JSON).
class BareStore {
 public:
  explicit BareStore(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
    exec("PRAGMA synchronous = NORMAL");
    insert_ = prepare("INSERT OR IGNORE INTO task_track (id, is_async, type) VALUES (?1, ?2, ?3)");
    next_ = prepare(
        "SELECT id, attempts, type FROM task_track WHERE status = 'Queued' AND is_async = 0 "
        "ORDER BY ROWID LIMIT 1");
    // Start and finish as the agent writes them: neither touches a task that has ended.
    progress_ = prepare(
        "UPDATE task_track SET status = 'InProgress', attempts = MIN(255, attempts + 1), "
        "last_changed = CURRENT_TIMESTAMP WHERE id = (?) AND status <> 'Done' AND status <> "
        "'Failed' AND status <> 'SignatureIssue' AND status <> 'Notified'");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    result_ = prepare("INSERT INTO notifications (task_id, result_body) VALUES (?, ?)");
    finished_ = prepare(
        "UPDATE task_track SET status = (?), last_changed = CURRENT_TIMESTAMP WHERE id = (?) AND "
        "status <> 'Done' AND status <> 'Failed' AND status <> 'SignatureIssue' AND status <> "
        "'Notified'");
    batch_ = prepare(
        "SELECT n.ROWID, n.result_body, n.attempts FROM notifications AS n ORDER BY n.ROWID");
    notified_ = prepare(
        "UPDATE task_track SET status = 'Notified' WHERE id IN (SELECT task_id FROM "
        "notifications WHERE ROWID IN (SELECT value FROM json_each(?))) and (status='Done' OR "
        "status='Failed')");
    delete_ = prepare("DELETE FROM notifications WHERE ROWID IN (SELECT value FROM json_each(?))");
  }
  ~BareStore() {
    for (sqlite3_stmt* s : {insert_, next_, progress_, begin_, commit_, result_, finished_, batch_,
                            notified_, delete_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  void enqueue(const std::string& id) {
    bind(insert_, 1, id);
    sqlite3_bind_int64(insert_, 2, 0);
    bind(insert_, 3, "Command");
    run(insert_);
  }

  void run_one(const std::string& body) {
    if (sqlite3_step(next_) != SQLITE_ROW) std::abort();
    const std::string id(reinterpret_cast<const char*>(sqlite3_column_text(next_, 0)));
    sqlite3_reset(next_);
    bind(progress_, 1, id);
    if (run(progress_) != 1) std::abort();
    run(begin_);
    bind(finished_, 1, "Done");
    bind(finished_, 2, id);
    if (run(finished_) != 1) std::abort();
    bind(result_, 1, id);
    bind(result_, 2, body);
    run(result_);
    run(commit_);
  }

  void deliver_all() {
    for (;;) {
      std::string ids = "[";
      int n = 0;
      while (n < 100 && sqlite3_step(batch_) == SQLITE_ROW) {
        if (n++ > 0) ids += ',';
        ids += std::to_string(sqlite3_column_int64(batch_, 0));
        benchmark::DoNotOptimize(sqlite3_column_text(batch_, 1));
      }
      sqlite3_reset(batch_);
      if (n == 0) return;
      ids += ']';
      run(begin_);
      bind(notified_, 1, ids);
      run(notified_);
      bind(delete_, 1, ids);
      run(delete_);
      run(commit_);
    }
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  static void bind(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // Runs a statement to its end; gives the rows it changed.
  int run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) std::abort();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return sqlite3_changes(db_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_, *next_, *progress_, *begin_, *commit_, *result_, *finished_, *batch_,
      *notified_, *delete_;
};

// Same arguments as BM_TaskLifeCycle.
// The result text the bare loop stores for every task: what the agent writes for one.
std::string ready_body() {
  auto body = model::results::TaskResult(model::results::CommandResult::create(
                                             "task-0", std::string("ok"), std::nullopt, 0))
                  .to_json();
  if (!body) std::abort();
  return *body;
}

void BM_TaskLifeCycleBare(benchmark::State& state) {
  testing::TempDatabase database;
  if (state.range(2) != 0) store::db::tasks_db::ensure_queue_index();
  const std::string body = ready_body();
  BareStore bare(database.file().string());
  run_cycles(
      state, [&bare](const std::string& id) { bare.enqueue(id); },
      [&bare, &body] { bare.run_one(body); }, [&bare] { bare.deliver_all(); });
}
BENCHMARK(BM_TaskLifeCycleBare)
    ->ArgNames({"tasks", "burst", "index"})
    ->Args({10000, 100, 0})
    ->Args({10000, 100, 1})
    ->Args({1000, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The agent's cycle and the bare loop side by side on one temporary database with the agent's
// queue index, for the benchmarks that compare them.
struct SideBySide {
  testing::TempDatabase database;
  bool indexed = (store::db::tasks_db::ensure_queue_index(), true);
  std::string body = ready_body();
  BareStore bare{database.file().string()};
  int serial = 0;

  // Runs `tasks` tasks on one side in bursts of `burst`; gives the seconds taken.
  double seconds(bool agent, int tasks, int burst) {
    const auto start = std::chrono::steady_clock::now();
    if (agent) {
      one_cycle(tasks, burst, serial, agent_queue, agent_run_one, deliver_all);
    } else {
      auto queue = [this](const std::string& id) { bare.enqueue(id); };
      auto run_one = [this] { bare.run_one(body); };
      auto deliver = [this] { bare.deliver_all(); };
      one_cycle(tasks, burst, serial, queue, run_one, deliver);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// Both rates and their ratio (agent over bare), one of each per comparison; reported as the
// medians of both rates and of the ratios, and the lowest and highest ratio.
struct Comparisons {
  std::vector<double> agent_rates, bare_rates, ratios;

  void add(double agent_rate, double bare_rate) {
    agent_rates.push_back(agent_rate);
    bare_rates.push_back(bare_rate);
    ratios.push_back(agent_rate / bare_rate);
  }
  void report(benchmark::State& state) const {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["agent_tasks_per_second"] = median(agent_rates);
    state.counters["bare_tasks_per_second"] = median(bare_rates);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
  }
};

// The agent's cycle and the bare loop in turns on the same database file, which of the two goes
// first alternating: the VM's disk and processor drift between runs by more than the gap being
// measured, so each agent run is compared with the bare run next to it. range(0) tasks per run in
// bursts of 100. One comparison per pair.
void BM_TaskLifeCyclePaired(benchmark::State& state) {
  SideBySide sides;
  const int tasks = static_cast<int>(state.range(0));
  auto rate_of = [&](bool agent) {
    empty_tables();
    return tasks / sides.seconds(agent, tasks, 100);
  };
  Comparisons comparisons;
  bool agent_first = true;
  for (auto _ : state) {
    double agent = 0, reference = 0;
    if (agent_first) {
      agent = rate_of(true);
      reference = rate_of(false);
    } else {
      reference = rate_of(false);
      agent = rate_of(true);
    }
    agent_first = !agent_first;
    comparisons.add(agent, reference);
  }
  comparisons.report(state);
}
BENCHMARK(BM_TaskLifeCyclePaired)
    ->ArgName("tasks")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(40);

// The same comparison at a finer grain: within each run the two take turns burst by burst (100
// tasks each: queue, run, deliver), in the order agent, bare, bare, agent, and so on, and each
// side's bursts are timed and summed. A slow sync of the disk or a busy neighbour then falls on
// either side alike, which whole runs in turns cannot ensure. Each burst leaves no task queued
// and no result stored, so the two never see each other's rows as work. range(0) tasks per run
// and side; one comparison per run.
void BM_TaskLifeCycleInterleaved(benchmark::State& state) {
  SideBySide sides;
  constexpr int kBurst = 100;
  const int tasks = static_cast<int>(state.range(0));
  Comparisons comparisons;
  for (auto _ : state) {
    state.PauseTiming();
    empty_tables();
    state.ResumeTiming();
    double agent = 0, reference = 0;
    for (int b = 0; b < tasks / kBurst; ++b) {
      const bool agent_first = b % 4 == 0 || b % 4 == 3;
      for (bool agent_turn : {agent_first, !agent_first}) {
        (agent_turn ? agent : reference) += sides.seconds(agent_turn, kBurst, kBurst);
      }
    }
    comparisons.add(tasks / agent, tasks / reference);
  }
  comparisons.report(state);
}
BENCHMARK(BM_TaskLifeCycleInterleaved)
    ->ArgName("tasks")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// The part of the cycle that the bare loop leaves out: making each task's result, writing its
// JSON for the store and reading it back for the delivery. range(0): 0 makes the result only
// (its idempotency key included), 1 also writes the JSON, 2 also reads it back.
void BM_ResultJson(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    model::results::TaskResult result(
        model::results::CommandResult::create("task-1", std::string("ok"), std::nullopt, 0));
    if (steps >= 1) {
      auto body = result.to_json();
      if (!body) std::abort();
      if (steps >= 2) {
        auto back = model::results::TaskResult::deserialize(*body);
        if (!back) std::abort();
        benchmark::DoNotOptimize(back);
      }
      benchmark::DoNotOptimize(body);
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResultJson)->ArgName("steps")->Arg(0)->Arg(1)->Arg(2);

void BM_Checkout(benchmark::State& state) {
  testing::TempDatabase database;
  const bool write = state.range(0) != 0;
  for (auto _ : state) {
    auto conn =
        write ? store::db::db_pool::write_connection() : store::db::db_pool::read_connection();
    benchmark::DoNotOptimize(conn.ok());
  }
}
BENCHMARK(BM_Checkout)->Arg(0)->Arg(1);

void BM_InsertFinished(benchmark::State& state) {
  testing::TempDatabase database;
  const std::vector<model::results::TaskResult> results = {
      model::results::CommandResult::create("task", std::string("ok"), std::nullopt, 0)};
  for (auto _ : state) {
    if (!store::db::task_life::finish(results, "task", TaskStatus::Done)) std::abort();
  }
}
BENCHMARK(BM_InsertFinished);

}  // namespace

// The process is set up as the agent sets up its own at start (its allocator and SQLite's page
// caches), before anything runs: the bare loop shares that set-up, as it shares the library.
int main(int argc, char** argv) {
  quarn::platform::tune_memory_for_few_threads();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
