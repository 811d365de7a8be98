// The real kiv-lumo-agent binary against the local test backend (Python, over TLS), as the
// integration tests start it, for a device the backend already knows:
// - BM_StartToJoin: from the process start to the backend's record of the joined channel, each
//   start in the same data folder after a first start that is not counted. Beside it in every
//   iteration, the floor any client pays against this backend: `curl` of the release manifest
//   (one HTTPS request) and one `openssl s_client` handshake (the agent's join needs its
//   requests plus the websocket's handshake). Which of the two runs first alternates.
// - BM_IdleFootprint: the agent joined and idle for a minute (its second start in the folder),
//   then its resident memory beside bench/idle_reference's (the agent's libraries loaded, one TLS
//   context on the same trust store, one SQLite connection in WAL mode, as many sleeping threads
//   as the agent has at that moment, nothing else), started 15 s into the minute so both have
//   settled; the agent's CPU time over the minute; the largest mappings of both and the shared
//   libraries only one of them maps. The agent must still be joined at the end, its heartbeats
//   answered.
// Run by bench/join_and_idle.sh. QUARN_BENCH_SMALL=1 idles 10 s instead of a minute.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"

namespace {

using namespace quarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const bool kSmall = std::getenv("QUARN_BENCH_SMALL") != nullptr;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A process's resident memory as /proc shows it, in kB, the mappings holding most of it and the
// shared libraries it maps.
struct Footprint {
  long rss = -1, anon = -1, file = -1, threads = -1;
  std::string largest;  // "name kB, ..." of the largest resident mappings
  std::set<std::string> libraries;

  static Footprint of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint f;
    std::istringstream status(testing::read_file(proc + "/status"));
    const std::pair<const char*, long*> fields[] = {
        {"VmRSS:", &f.rss}, {"RssAnon:", &f.anon}, {"RssFile:", &f.file}, {"Threads:", &f.threads}};
    for (std::string line; std::getline(status, line);) {
      for (const auto& [name, value] : fields) {
        if (line.rfind(name, 0) == 0) *value = std::stol(line.substr(std::strlen(name)));
      }
    }
    // Per mapped file (anonymous mappings under "[anon]"), summed over its mappings.
    std::map<std::string, long> by_name;
    std::istringstream smaps(testing::read_file(proc + "/smaps"));
    std::string name = "[anon]";
    for (std::string line; std::getline(smaps, line);) {
      if (line.rfind("Rss:", 0) == 0) {
        by_name[name] += std::stol(line.substr(4));
      } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                 line.find('-') < line.find(' ')) {
        std::istringstream header(line);
        std::string range, perms, offset, dev, inode;
        header >> range >> perms >> offset >> dev >> inode;
        name.clear();
        std::getline(header >> std::ws, name);
        if (name.empty()) name = "[anon]";
        name = name.substr(name.rfind('/') + 1);
        if (name.find(".so") != std::string::npos) f.libraries.insert(name);
      }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [n, kb] : by_name) sorted.emplace_back(kb, n);
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
      f.largest += (i > 0 ? ", " : "") + sorted[i].second + " " + std::to_string(sorted[i].first);
    }
    return f;
  }
  std::string display() const {
    return std::to_string(rss) + " kB (anonymous " + std::to_string(anon) + " kB, file-backed " +
           std::to_string(file) + " kB), threads " + std::to_string(threads) +
           "; largest, kB: " + largest;
  }
};

std::string only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& n : a) {
    if (!b.contains(n)) out += (out.empty() ? "" : " ") + n;
  }
  return out.empty() ? "none" : out;
}

// User and system time of a process so far, in milliseconds.
long cpu_ms(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A device the local backend knows, in a data folder of its own, and the agent started in it.
class Device {
 public:
  Device() {
    ok_ = setup_.make_known_to_backend();
    setup_.set("log_provider", "File");
  }
  ~Device() { stop(); }

  bool ok() const { return ok_; }
  testing::TestBackend& backend() { return backend_; }
  testing::AgentProcess& agent() { return *agent_; }

  // Starts the agent and waits (at most 60 s) for its channel to be joined: the backend's
  // count of joined channels reaches one more than before. Gives the milliseconds from just
  // before the start to the backend's answer that it has joined, or none.
  std::optional<double> start_and_join() {
    std::size_t joined = 0;
    for (const auto& c : backend_.connections()) joined += c.value("joined", false) ? 1 : 0;
    const auto start = Clock::now();
    agent_.emplace(setup_.options());
    if (!backend_.wait_for("connections", {{"joined", true}}, joined + 1, 60s)) return {};
    return ms_since(start);
  }
  // Ctrl-C, as an operator stops it; killed when it has not ended within 30 s.
  void stop() {
    if (agent_ && agent_->running()) {
      agent_->send_signal(SIGINT);
      (void)agent_->wait_for_exit(30s);
    }
    agent_.reset();
  }
  std::string log() const { return testing::read_file(setup_.log_file()); }

 private:
  testing::TestBackend backend_;
  testing::AgentSetup setup_{backend_};
  bool ok_ = false;
  std::optional<testing::AgentProcess> agent_;
};

// One HTTPS request and one more TLS handshake against the backend; the milliseconds, or a
// negative number when a command failed.
double floor_ms(testing::TestBackend& backend) {
  const std::string ca = backend.ca_file().string();
  const std::string host = "127.0.0.1:" + std::to_string(backend.https_port());
  const std::string command =
      "curl -s -o /dev/null --cacert " + ca + " " + backend.https_url() +
      "v1/devices/release-channels/stable/manifest.json && openssl s_client -brief -CAfile " + ca +
      " -connect " + host + " < /dev/null > /dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double ms = ms_since(start);
  return status == 0 ? ms : -1;
}

void BM_StartToJoin(benchmark::State& state) {
  Device device;
  if (!device.ok()) return state.SkipWithError("the device could not be set up");
  // The folder's first start is not the figure: an agent starts already registered far more often.
  if (!device.start_and_join()) return state.SkipWithError("the first start did not join");
  device.stop();
  std::vector<double> joins, floors, ratios;
  bool floor_first = true;
  for (auto _ : state) {
    double floor = 0;
    if (floor_first) floor = floor_ms(device.backend());
    const std::optional<double> joined = device.start_and_join();
    if (!joined) {
      state.SkipWithError(("the agent did not join:\n" + device.log()).c_str());
      break;
    }
    const double join = *joined;
    if (!floor_first) floor = floor_ms(device.backend());
    device.stop();
    if (floor < 0) {
      state.SkipWithError("curl or openssl s_client failed");
      break;
    }
    floor_first = !floor_first;
    state.SetIterationTime(join / 1000);
    joins.push_back(join);
    floors.push_back(floor);
    ratios.push_back(join / floor);
  }
  state.counters["join_ms_median"] = median(joins);
  state.counters["floor_ms_median"] = median(floors);
  state.counters["ratio_median"] = median(ratios);
  if (!ratios.empty()) {
    state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
  }
}
BENCHMARK(BM_StartToJoin)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleFootprint(benchmark::State& state) {
  const auto settle = kSmall ? 3s : 15s;
  const auto rest = kSmall ? 7s : 45s;
  Device device;
  if (!device.ok()) return state.SkipWithError("the device could not be set up");
  if (!device.start_and_join()) return state.SkipWithError("the first start did not join");
  device.stop();
  for (auto _ : state) {
    if (!device.start_and_join()) return state.SkipWithError("the agent did not join");
    const pid_t agent = device.agent().pid();
    const long cpu_before = cpu_ms(agent);
    std::this_thread::sleep_for(settle);
    const testing::TempDir reference_dir;
    auto env = testing::hermetic_environment();
    env["SSL_CERT_FILE"] = device.backend().ca_file().string();
    std::vector<std::string> env_list;
    for (const auto& [k, v] : env) env_list.push_back(k + "=" + v);
    testing::ChildProcess reference({
        .argv = {QUARN_IDLE_REFERENCE_BINARY, (reference_dir / "reference.db").string(),
                 std::to_string(Footprint::of(agent).threads)},
        .env = env_list,
        .stdout_file = reference_dir / "stdout",
        .stderr_file = reference_dir / "stderr",
        .stdin_pipe = false,
        .cwd = {},
    });
    std::this_thread::sleep_for(rest);
    const long cpu = cpu_ms(agent) - cpu_before;
    const Footprint ours = Footprint::of(agent);
    if (!reference.running()) {
      return state.SkipWithError(
          ("the reference ended: " + testing::read_file(reference_dir / "stderr")).c_str());
    }
    const Footprint theirs = Footprint::of(reference.pid());
    reference.send_signal(SIGTERM);
    (void)reference.wait_for_exit(10s);

    const json last = device.backend().connections().back();
    const std::size_t heartbeats = device.backend().frames("in", "heartbeat").size();
    if (!device.agent().running() || !last["closed_at"].is_null() || (!kSmall && heartbeats < 2)) {
      return state.SkipWithError(("the agent did not stay joined:\n" + device.log()).c_str());
    }
    std::printf(
        "[ figures ] agent after %lld s joined and idle: %s\n"
        "[ figures ] bench/idle_reference, the last %lld s of them: %s\n"
        "[ figures ] libraries only the agent maps: %s; only the reference: %s\n",
        static_cast<long long>((settle + rest).count()), ours.display().c_str(),
        static_cast<long long>(rest.count()), theirs.display().c_str(),
        only_in(ours.libraries, theirs.libraries).c_str(),
        only_in(theirs.libraries, ours.libraries).c_str());
    state.counters["rss_kB"] = static_cast<double>(ours.rss);
    state.counters["anon_kB"] = static_cast<double>(ours.anon);
    state.counters["ref_rss_kB"] = static_cast<double>(theirs.rss);
    state.counters["ref_anon_kB"] = static_cast<double>(theirs.anon);
    state.counters["rss_ratio"] = static_cast<double>(ours.rss) / static_cast<double>(theirs.rss);
    state.counters["anon_ratio"] =
        static_cast<double>(ours.anon) / static_cast<double>(theirs.anon);
    state.counters["threads"] = static_cast<double>(ours.threads);
    state.counters["cpu_ms"] = static_cast<double>(cpu);
    device.stop();
  }
}
BENCHMARK(BM_IdleFootprint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
