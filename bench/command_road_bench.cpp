// A Command task along the agent's whole road, one at a time: the local test backend (Python,
// over TLS) pushes the signed "task" frame on the joined websocket; the agent's websocket session
// reads it, verifies the signature, checks the device, stores the task and acknowledges it
// ("task_ack"); the runner loop takes it from the queue, runs the powershell.exe stand-in and
// stores the result; the delivery loop reads the stored results, signs them and posts them to
// the backend's receiver, which verifies the signature and records the request. The figure is the
// time from the backend's record of the pushed frame to its record of the request carrying the
// task's CommandResult (both the backend's clock, so neither side's control calls are in it).
//
// The reference, measured in the same rounds: a bare `posix_spawnp` of the same stand-in with
// the arguments and standard input the agent gave it (read back from the stand-in's record of a
// first task), its outputs read to their ends, `waitpid`. A round is kRunsPerRound bare runs and
// kRunsPerRound tasks, which of the two goes first alternating; the overhead of a round is the
// mean time of its tasks less the mean time of its bare runs.
//
// The agent runs in this process, wired as `app::run_agent` wires it (the websocket job with
// its keep-alive, three download workers, the runner loop of ordinary tasks and the delivery
// loop, on the agent's two event-loop threads, its file logger at the default level), with one
// difference: the runner loop's pass every second and the delivery loop's pause of about a
// second are cut to a millisecond (kLoopPause), so the figure holds the agent's work and not those
// waits (in the agent a task waits up to 1.2 s for the runner's next pass and up to about 1.2 s
// for the next delivery). What is left of the two waits adds about a millisecond per task on
// average; both loops poll the store every millisecond, on the bare runs' time too. With the
// delivery that close behind, a task's records go out in two requests: the "Starting to execute"
// progress record while the stand-in runs, then the result (`deliveries_per_task`).
//
// QUARN_BENCH_SMALL=1 runs fewer rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_threads.h"
#include "bare_spawn.h"
#include "client/backend/agent_http_client.h"
#include "client/backend/dorvale_client.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "jobs/downloads.h"
#include "jobs/keep_alive.h"
#include "jobs/task_loops.h"
#include "jobs/task_notify.h"
#include "model/task_model.h"
#include "net/dorvale_public_key.h"
#include "platform/memory_tuning.h"
#include "store/db/init.h"
#include "store/db/settings_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"
#include "system/shell/powershell.h"

namespace {

using namespace quarn;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bool kSmall = std::getenv("QUARN_BENCH_SMALL") != nullptr;
const int kRounds = kSmall ? 4 : 20;
constexpr int kRunsPerRound = 10;
constexpr const char* kFirstTask = "road-first";
// The runner loop's period and the delivery loop's longest pause here (about a second each in the
// agent). Not zero: two loops polling the store without a pause take two processors from a
// loaded machine and slowed the tasks and the bare runs alike by more than the millisecond they
// add on average.
constexpr std::chrono::milliseconds kLoopPause{1};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The backend, a data folder for a device it knows, and the agent's jobs on a runtime of their
// own, joined.
class Road {
 public:
  Road() {
    ok_ = setup_.make_known_to_backend();
    net::sigv4::testing::reset_dorvale_public_key();
    store::db::start_agent_logger(store::db::settings_db::read_log_settings());
    runtime_.emplace(app::kAgentWorkerThreads);
    const core::Executor ex = runtime_->executor();
    auto client = client::backend::DorvaleClient::create();
    net::HttpClient download_client = client::backend::build_download_client();
    core::BroadcastSender<std::string> cancel_tx(ex, 64);
    { core::BroadcastReceiver<std::string> first = cancel_tx.subscribe(); }
    auto [queue_tx, queue_rx] = core::make_queue<std::vector<model::Task>>(ex);
    core::spawn(ex, "keep_socket_alive",
                jobs::keep_socket_alive(client, cancel_tx, std::move(queue_tx),
                                        core::Semaphore::create(ex, 20)));
    jobs::RunnerOptions runner = jobs::default_runner_options();
    runner.period = kLoopPause;
    core::spawn(
        ex, "sync_tasks_runner_loop",
        jobs::sync_tasks_runner_loop(client, download_client, cancel_tx, std::move(runner)));
    jobs::NotifyOptions notify = jobs::default_notify_options();
    notify.max_pause = kLoopPause;
    core::spawn(ex, "task_notify_loop", jobs::task_notify_loop(client, std::move(notify)));
    for (int i = 0; i < 3; ++i) {
      core::spawn(ex, "background_downloader_loop",
                  jobs::background_downloader_loop(queue_rx, cancel_tx, client, download_client));
    }
    ok_ = ok_ && backend_.wait_for("connections", {{"joined", true}}, 1, 60s).has_value();
    next_request_ = backend_.requests().size() + 1;
  }
  ~Road() { net::sigv4::testing::reset_dorvale_public_key(); }

  bool ok() const { return ok_; }
  testing::TestBackend& backend() { return backend_; }
  const testing::Standins& standins() const { return setup_.standins; }
  std::string log_tail() const {
    const std::string log = testing::read_file(setup_.log_file());
    return log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
  }

  // Pushes a Command task and returns once the backend has recorded the request carrying its
  // CommandResult (false after 25 s without a request).
  bool run_task(const std::string& id) {
    const json task = {{"id", id},
                       {"isAsync", false},
                       {"deviceId", setup_.device_id},
                       {"taskType", "Command"},
                       {"execute", {{"command", "$null"}}}};
    // Stored first, as a backend stores a task before it pushes it. The agent queues the task's
    // row before it caches the body, so a runner pass between the two fetches the body from the
    // backend (`task_bodies_fetched` counts those fetches).
    backend_.add_task(task);
    backend_.push_frame({{"event", "task"}, {"data", task}});
    for (;;) {
      // One record at a time, by its number, so an answer never carries the whole history.
      const json waited = backend_.control(
          "wait",
          {{"what", "requests"}, {"filter", {{"seq", next_request_}}}, {"timeout_ms", 25000}});
      if (!waited.value("ok", false)) return false;
      ++next_request_;
      if (result_time(waited["items"][0], id)) return true;
    }
  }

  // The backend's time of a receiver request carrying the CommandResult of `id`, with a valid
  // signature.
  static std::optional<double> result_time(const json& request, const std::string& id) {
    if (request.value("endpoint", "") != "receiver" || !request.contains("json")) return {};
    if (!request["signature"].value("valid", false)) return {};
    for (const auto& t : request["json"].value("tasks", json::array())) {
      if (t.value("id", "") == id && t.value("resultType", "") == "CommandResult") {
        return request["time"].get<double>();
      }
    }
    return {};
  }

 private:
  testing::TestBackend backend_;
  testing::ScopedEnv ca_{"SSL_CERT_FILE", backend_.ca_file().string()};
  testing::TempDir scratch_;
  // As the integration tests start the agent: no record reaches the machine's system log.
  testing::ScopedEnv no_event_log_{"KIV_EVENT_LOG_SOCKET",
                                   (scratch_ / "no-event-log.sock").string()};
  testing::AgentSetup setup_{backend_};
  bool ok_ = false;
  std::size_t next_request_ = 1;
  std::optional<core::Runtime> runtime_;  // last: its jobs end before everything they use
};

// Per task, from the backend's records: pushed frame to the acknowledgement, and to the result.
struct Legs {
  std::map<std::string, double> pushed, acknowledged, delivered;
  // Receiver requests carrying records of the measured tasks (not of the first one).
  std::size_t deliveries = 0;

  void read(testing::TestBackend& backend) {
    for (const auto& f : backend.frames("out", "task")) {
      const json data = json::parse(
          json::parse(f["text"].get<std::string>())["payload"]["data"].get<std::string>());
      pushed[data["id"].get<std::string>()] = f["time"].get<double>();
    }
    for (const auto& f : backend.frames("in", "task_ack")) {
      acknowledged[f["payload"]["task_id"].get<std::string>()] = f["time"].get<double>();
    }
    for (const auto& r : backend.requests("receiver")) {
      bool measured = false;
      for (const auto& t : r["json"].value("tasks", json::array())) {
        const std::string id = t.value("id", "");
        measured = measured || id != kFirstTask;
        if (auto at = Road::result_time(r, id); at && !delivered.contains(id)) delivered[id] = *at;
      }
      if (measured) ++deliveries;
    }
  }
  // Milliseconds from the push to `to`, or none when either record is missing.
  std::optional<double> ms(const std::map<std::string, double>& to, const std::string& id) const {
    const auto from = pushed.find(id);
    const auto end = to.find(id);
    if (from == pushed.end() || end == to.end()) return {};
    return (end->second - from->second) * 1000;
  }
};

void BM_CommandTaskWholeRoad(benchmark::State& state) {
  Road road;
  if (!road.ok()) return state.SkipWithError("the agent did not join");
  // A first task, unmeasured, shows what the agent starts: the bare runs repeat exactly that.
  if (!road.run_task(kFirstTask)) return state.SkipWithError("the first task got no result");
  const auto calls = road.standins().calls(testing::kPowerShellProgram);
  if (calls.empty()) return state.SkipWithError("the stand-in recorded no call");
  const std::string program(system::shell::kProgram);
  const std::vector<std::string> args = calls.back().args;
  const std::string input = calls.back().stdin_bytes;

  std::vector<std::vector<std::string>> round_ids;
  std::vector<std::vector<double>> round_bare;
  std::string failure;
  for (auto _ : state) {
    int serial = 0;
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      std::vector<double>& bare_ms = round_bare.emplace_back();
      std::vector<std::string>& ids = round_ids.emplace_back();
      auto bare_block = [&] {
        for (int i = 0; i < kRunsPerRound && failure.empty(); ++i) {
          const auto start = Clock::now();
          if (!bench::bare_run(program, args, input)) failure = "a bare run of the stand-in failed";
          bare_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      };
      auto road_block = [&] {
        for (int i = 0; i < kRunsPerRound && failure.empty(); ++i) {
          ids.push_back("road-" + std::to_string(serial++));
          if (!road.run_task(ids.back())) {
            failure = "no result for " + ids.back() + "; the agent's log ends:\n" + road.log_tail();
          }
        }
      };
      if (round % 2 == 0) {
        bare_block();
        road_block();
      } else {
        road_block();
        bare_block();
      }
    }
  }
  if (!failure.empty()) return state.SkipWithError(failure.c_str());

  Legs legs;
  legs.read(road.backend());
  std::vector<double> road_ms, bare_ms, intake_ms, round_overheads;
  for (std::size_t r = 0; r < round_ids.size(); ++r) {
    std::vector<double> this_round;
    for (const auto& id : round_ids[r]) {
      const auto whole = legs.ms(legs.delivered, id);
      const auto intake = legs.ms(legs.acknowledged, id);
      if (!whole || !intake) return state.SkipWithError(("records missing for " + id).c_str());
      this_round.push_back(*whole);
      intake_ms.push_back(*intake);
    }
    road_ms.insert(road_ms.end(), this_round.begin(), this_round.end());
    bare_ms.insert(bare_ms.end(), round_bare[r].begin(), round_bare[r].end());
    round_overheads.push_back(mean(this_round) - mean(round_bare[r]));
  }
  const double count = static_cast<double>(road_ms.size());
  state.counters["tasks"] = count;
  state.counters["road_ms_median"] = median(road_ms);
  state.counters["road_ms_mean"] = mean(road_ms);
  state.counters["bare_ms_median"] = median(bare_ms);
  state.counters["bare_ms_mean"] = mean(bare_ms);
  state.counters["ratio_of_medians"] = median(road_ms) / median(bare_ms);
  state.counters["overhead_ms_mean"] = mean(road_ms) - mean(bare_ms);
  state.counters["overhead_ms_round_median"] = median(round_overheads);
  state.counters["overhead_ms_round_lowest"] =
      *std::min_element(round_overheads.begin(), round_overheads.end());
  state.counters["overhead_ms_round_highest"] =
      *std::max_element(round_overheads.begin(), round_overheads.end());
  state.counters["intake_ms_median"] = median(intake_ms);
  state.counters["deliveries_per_task"] = static_cast<double>(legs.deliveries) / count;
  state.counters["task_bodies_fetched"] =
      static_cast<double>(road.backend().requests("tasks").size());
}
BENCHMARK(BM_CommandTaskWholeRoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The process is set up as the agent's main sets up its own.
int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  quarn::platform::tune_memory_for_few_threads();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
