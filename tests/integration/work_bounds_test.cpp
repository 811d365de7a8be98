// The real agent in console mode against the local test backend under a flood of work: many
// asynchronous Command tasks at once, each printing far more than a result keeps, and one signed
// task frame holding an install package of 120,000 steps. How many run at once, that every one
// ends, and what the agent's resident memory comes to meanwhile and afterwards.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/core/standins.h"
#include "support/core/test_user.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinCall;
using quarn::testing::wait_until;

constexpr std::uint64_t kMiB = 1 << 20;

// "VmHWM" (the peak so far) or "VmRSS" (now) of /proc/<pid>/status, in bytes; 0 when unreadable.
std::uint64_t resident(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets "VmHWM" of /proc/<pid>/status to the present resident size (Linux 4.0 and later); false
// when the kernel refused.
bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.close();
  return !clear.fail();
}

// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default) and adds its shadow, so
// resident memory there says nothing of what the agent holds; the plain build checks it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

class WorkBoundsTest : public quarn::testing::AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    setup_->set("log_provider", "File");
  }

  std::vector<StandinCall> runs_of(const std::string& marker) const {
    std::vector<StandinCall> out;
    for (auto& c : setup_->standins.calls(kPowerShellProgram)) {
      if (c.stdin_bytes.find(marker) != std::string::npos) out.push_back(std::move(c));
    }
    return out;
  }

  std::int64_t count_rows(const std::string& where) const {
    return setup_->db.query_int("SELECT COUNT(*) FROM task_track WHERE " + where);
  }

  void push_task(const std::string& data) {
    backend().push_frame({{"event", "task"}, {"data", data}, {"sign", "good"}});
  }
};

// The asynchronous loop starts new tasks only while fewer than 20 run; the others wait Queued
// and every one runs in the end, once.
TEST_F(WorkBoundsTest, AsyncCommandsRunAtMostTwentyAtOnceInBoundedMemory) {
  constexpr int kTasks = 150;
  constexpr std::size_t kMostAtOnce = 20;
  // Each run keeps the last 4 MiB of both outputs while it lasts (160 MiB for 20); a result
  // written from them is 2 MB, held about three times over while it is delivered, together with
  // the others of its batch. 150 runs at once would hold 1.2 GiB.
  constexpr std::uint64_t kGrowthBound = 512 * kMiB;
  // Each run prints 8 MiB on both streams and then lingers, so that runs started by passes a
  // second apart overlap. Where memory is not measured, 1 MiB shows the bound as well, faster.
  constexpr std::uint64_t kFlood = kMemoryMeasured ? 8 * kMiB : kMiB;
  setup_->standins.answer_when(kPowerShellProgram, "Write-Flood",
                               {.stdout_bytes = "last line of output\r\n",
                                .stderr_bytes = "last line of errors\r\n",
                                .delay_seconds = 3.0,
                                .stdout_flood_bytes = kFlood,
                                .stderr_flood_bytes = kFlood});
  start_and_join();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return resident(agent_->pid(), "VmRSS") > 0; }, 5s));
  const std::uint64_t idle = resident(agent_->pid(), "VmRSS");

  for (int i = 0; i < kTasks; ++i) {
    const json task = {{"id", fmt::format("async-{:03}", i)},
                       {"isAsync", true},
                       {"taskType", "Command"},
                       {"execute", {{"command", fmt::format("Write-Flood {:03}", i)}}}};
    push_task(task.dump());
  }

  // What the store says while they run: never more than 20 InProgress, the others Queued.
  std::int64_t most_in_progress = 0;
  bool waited_queued = false;
  const bool all_ended = wait_until(
      [&] {
        const std::int64_t in_progress = count_rows("status = 'InProgress'");
        most_in_progress = std::max(most_in_progress, in_progress);
        if (in_progress == static_cast<std::int64_t>(kMostAtOnce) &&
            count_rows("status = 'Queued'") > 0) {
          waited_queued = true;
        }
        std::this_thread::sleep_for(50ms);
        return count_rows("status IN ('Done', 'Notified')") == kTasks;
      },
      300s);
  ASSERT_TRUE(all_ended) << count_rows("status IN ('Done', 'Notified')") << " of " << kTasks
                         << " ended\n"
                         << log().substr(0, 4000);

  const std::vector<StandinCall> runs = runs_of("Write-Flood");
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kTasks));
  for (const auto& run : runs) EXPECT_TRUE(run.done) << run.pid;
  const std::size_t at_once = quarn::testing::most_at_once(runs);
  std::cout << "most runs at once: " << at_once << ", most InProgress seen: " << most_in_progress
            << "\n";
  EXPECT_LE(at_once, kMostAtOnce);
  EXPECT_LE(most_in_progress, static_cast<std::int64_t>(kMostAtOnce));
  // They do run side by side, up to the bound.
  EXPECT_GE(at_once, 10u);
  EXPECT_TRUE(waited_queued) << "never seen 20 running with more waiting";

  const std::uint64_t peak = resident(agent_->pid(), "VmHWM");
  // Once every result is delivered, the memory the runs took goes back to the system.
  // Under AddressSanitizer delivery is several times slower.
  EXPECT_TRUE(wait_until([&] { return count_rows("status = 'Notified'") == kTasks; },
                         kMemoryMeasured ? 60s : 240s))
      << count_rows("status = 'Notified'") << " of " << kTasks << " delivered";
  std::uint64_t after = 0;
  (void)wait_until(
      [&] {
        after = resident(agent_->pid(), "VmRSS");
        std::this_thread::sleep_for(100ms);
        return !kMemoryMeasured || after < idle + 64 * kMiB;
      },
      15s);
  std::cout << "agent idle " << idle / 1024 << " KiB, peak " << peak / 1024 << " KiB, after "
            << after / 1024 << " KiB\n";
  if (kMemoryMeasured) {
    EXPECT_LT(peak, idle + kGrowthBound);
    EXPECT_LT(after, idle + 64 * kMiB);
  }
}

// One step of the package: about 117 bytes of JSON, as a package of many small script steps has.
std::string small_step(int i, const std::string& parent = {}) {
  const std::string parent_key = parent.empty() ? "" : R"("parentId":")" + parent + R"(",)";
  return fmt::format(
      R"({{"id":"step-{0:06}",{1}"title":"Part {0:06}","command":"Write-Output {0:06}",)"
      R"("stepType":"ps1","successCodes":["0","1"]}})",
      i, parent_key);
}

// An Install task of `steps` small steps (after `first`, when given), with `conditions` (a JSON
// object, or empty for none).
std::string package_task(const std::string& id, int steps, const std::string& conditions,
                         const std::string& first = {}, const std::string& parent = {}) {
  std::string data = R"({"id":")" + id +
                     R"(","isAsync":false,"taskType":"Install","package":{"name":"Many steps",)"
                     R"("packageVersionId":"pv-1","version":"1.0",)";
  if (!conditions.empty()) data += R"("conditions":)" + conditions + ",";
  data += R"("steps":[)";
  if (!first.empty()) data += first + ",";
  for (int i = 0; i < steps; ++i) {
    if (i > 0) data += ',';
    data += small_step(i, parent);
  }
  data += "]}}";
  return data;
}

class PackageBoundsTest : public WorkBoundsTest {
 protected:
  // The task's InstallResult as the backend received it (null when none came within 120 s).
  json install_result(const std::string& id) {
    json result;
    const bool came = wait_until(
        [&] {
          const json received = backend().received();
          for (const auto& r : received["results"]) {
            if (r.value("id", "") == id && r.value("resultType", "") == "InstallResult") {
              result = r;
              return true;
            }
          }
          std::this_thread::sleep_for(50ms);
          return false;
        },
        120s);
    EXPECT_TRUE(came) << log().substr(0, 4000);
    return result;
  }

  // The agent's resident memory at its peak, and once the task has ended (the agent gives back
  // what a large task left behind), against its idle size and the task's text: a small multiple
  // of the text at the peak, a fraction of it afterwards.
  void expect_bounded(std::uint64_t idle, std::size_t text) {
    const std::uint64_t peak = resident(agent_->pid(), "VmHWM");
    std::uint64_t after = 0;
    (void)wait_until(
        [&] {
          after = resident(agent_->pid(), "VmRSS");
          std::this_thread::sleep_for(100ms);
          return !kMemoryMeasured || after < idle + text / 2;
        },
        10s);
    std::cout << "agent idle " << idle / 1024 << " KiB, peak " << peak / 1024 << " KiB, after "
              << after / 1024 << " KiB; task text " << text / 1024 << " KiB\n";
    if (kMemoryMeasured) {
      EXPECT_LT(peak, idle + 6 * text);
      EXPECT_LT(after, idle + text / 2);
    }
  }
};

// A 13.4 MiB signed task frame of 120,000 steps is read, checked, kept and run (its package
// conditions fail, so no step runs).
TEST_F(PackageBoundsTest, FrameOfManyStepsCostsASmallMultipleOfItsText) {
  const std::string data = package_task(
      "big-package", 120'000, R"({"conj":"and","conditions":[{"id":"never","test":"Test-Many"}]})");
  // The frame carries the text escaped in a JSON string; it must fit the websocket's 16 MiB.
  const auto quotes = static_cast<std::size_t>(std::count(data.begin(), data.end(), '"'));
  ASSERT_LT(data.size() + quotes + 1000, 16 * kMiB);

  start_and_join();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return resident(agent_->pid(), "VmRSS") > 0; }, 5s));
  const std::uint64_t idle = resident(agent_->pid(), "VmRSS");
  push_task(data);

  // The package conditions' script prints nothing: they fail and the package is skipped.
  const json result = install_result("big-package");
  EXPECT_EQ(result["result"],
            json({{"errors", {"Skipping package due to failed conditions: never"}}}))
      << result.dump();
  EXPECT_EQ(runs_of("Test-Many").size(), 1u);
  EXPECT_TRUE(backend().wait_for("frames", {{"direction", "in"}, {"event", "task_ack"}}, 1, 5s));
  expect_bounded(idle, data.size());
}

// The same package resumed after its last step (as after a reboot step), its body fetched from the
// backend: its tree of 120,000 steps is built and walked, every step skipped. The package's one
// condition holds the run once the body is read and before the tree is built; the agent's peak is
// reset there, so the peak afterwards is that of the build and the walk alone, above what the
// agent held at the hold (neither reading the body before nor what the allocator has given back
// after weighs on it). Reading every step out at once would cost several times the text.
TEST_F(PackageBoundsTest, ResumedPackageOfManyStepsIsWalkedInBoundedMemory) {
  const std::filesystem::path release = setup_->standins.dir() / "walk-may-start";
  setup_->standins.answer_when(kPowerShellProgram, "Test-Ready",
                               {.stdout_bytes = "true\r\n", .hold_until_exists = release});
  const std::string data = package_task(
      "big-resumed", 120'000, R"({"conj":"and","conditions":[{"id":"ready","test":"Test-Ready"}]})",
      R"({"id":"g","title":"Group","stepType":"nested"})", "g");
  start_and_join();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return resident(agent_->pid(), "VmRSS") > 0; }, 5s));
  const std::uint64_t idle = resident(agent_->pid(), "VmRSS");
  // Queued with its last step in one statement, as a reboot step leaves it; the runner finds it
  // missing from the cache and fetches it.
  backend().add_task(json::parse(data));
  setup_->db.exec(
      "INSERT INTO task_track (id, is_async, type, last_executed_step) "
      "VALUES ('big-resumed', 0, 'Install', 'step-119999')");

  // The condition is being checked: the body is read, the tree not yet built.
  ASSERT_TRUE(wait_until([&] { return !runs_of("Test-Ready").empty(); }, 120s))
      << log().substr(0, 4000);
  const std::uint64_t read_peak = resident(agent_->pid(), "VmHWM");
  ASSERT_TRUE(reset_peak(agent_->pid()));
  const std::uint64_t held = resident(agent_->pid(), "VmRSS");
  ASSERT_TRUE(std::ofstream(release).good());

  const json result = install_result("big-resumed");
  EXPECT_EQ(result["result"], "success") << result.dump();
  EXPECT_EQ(runs_of("Test-Ready").size(), 1u);
  EXPECT_EQ(runs_of("Write-Output").size(), 0u);
  const std::uint64_t walk_peak = resident(agent_->pid(), "VmHWM");
  const std::size_t text = data.size();
  std::cout << "agent idle " << idle / 1024 << " KiB, peak reading the body " << read_peak / 1024
            << " KiB, held before the walk " << held / 1024 << " KiB, peak of the walk "
            << walk_peak / 1024 << " KiB; task text " << text / 1024 << " KiB\n";
  if (kMemoryMeasured) {
    EXPECT_LT(read_peak, idle + 6 * text);
    // The tree holds a small node per step, which refers to the step in the package's packed
    // steps; the walk reads out one step per level at a time.
    EXPECT_LT(walk_peak, held + 2 * text);
  }
}

// An Install task of one Exe step running `command` as `run_as` ("LocalSystem" or "LoggedOnUser").
std::string one_step_task(const std::string& id, const std::string& command,
                          const std::string& run_as) {
  return R"({"id":")" + id +
         R"(","isAsync":false,"taskType":"Install","package":{"name":"Prints","version":"1.0",)"
         R"("packageVersionId":"pv-1","steps":[{"id":"s1","title":"Print","command":")" +
         command + R"(","stepType":"exe","successCodes":["0"],"runAsMode":")" + run_as + R"("}]}})";
}

// The last `n` bytes of what `yes LINE | head -c size` prints.
std::string flood_end(const std::string& line, std::uint64_t size, std::size_t n) {
  const std::string period = line + "\n";
  std::string out;
  out.reserve(n);
  for (std::uint64_t i = size - n; i < size; ++i) out.push_back(period[i % period.size()]);
  return out;
}

// Install steps at log_level DEBUG printing far more than a step keeps. A LoggedOnUser step (whose
// output the console user decides) printing 64 MiB raises the agent's resident peak about as much
// as one printing 8 MiB: each task's own peak is measured, reset before the task is pushed, as
// the rise above what the agent held then. Each step's record ends with the last 1,000,000
// columns of what it printed, after the truncation notice, and its DEBUG line shows the end of
// the output only. A System step printing 64 MiB is held the same way.
TEST_F(PackageBoundsTest, StepOutputsCostTheAgentTheSameWhateverTheStepPrints) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  const std::string line = "the same line of output, over and over";
  const std::string last = "last line of output\r\n";
  quarn::testing::UserPowerShell powershell(quarn::testing::UserPowerShell::Instead{
      "case \"$s\" in *Print-64-MiB*) n=67108864 ;; *) n=8388608 ;; esac; yes '" + line +
      "' | head -c \"$n\"; printf 'last line of output\\r\\n'"});
  setup_->standins.answer_when(kPowerShellProgram, "Print-64-MiB-System",
                               {.stdout_bytes = last, .stdout_flood_bytes = 64 * kMiB});
  setup_->set("log_level", "DEBUG");
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until([&] { return resident(agent_->pid(), "VmRSS") > 0; }, 5s));

  struct Run {
    std::string id, command, run_as;
    std::uint64_t printed;
    std::uint64_t growth = 0;
  };
  Run runs[] = {
      {"prints-8", "Print-8-MiB", "LoggedOnUser", 8 * kMiB},
      {"prints-64", "Print-64-MiB", "LoggedOnUser", 64 * kMiB},
      {"prints-64-system", "Print-64-MiB-System", "LocalSystem", 64 * kMiB},
  };
  for (Run& run : runs) {
    SCOPED_TRACE(run.id);
    ASSERT_TRUE(reset_peak(agent_->pid()));
    const std::uint64_t held = resident(agent_->pid(), "VmRSS");
    push_task(one_step_task(run.id, run.command, run.run_as));
    const json result = install_result(run.id);
    EXPECT_EQ(result["result"], "success") << result.dump();
    const std::uint64_t peak = resident(agent_->pid(), "VmHWM");
    run.growth = peak > held ? peak - held : 0;

    // 1,000,000 columns: ASCII, each line end one column, the last one ("\r\n") too.
    const std::string expected = std::string("Output was truncated due to its size:\n...\n") +
                                 flood_end(line, run.printed, 1'000'001 - last.size()) + last;
    std::string body;
    EXPECT_TRUE(wait_until(
        [&] {
          const json received = backend().received();
          for (const auto& r : received["results"]) {
            if (r.value("id", "") == run.id && r.value("resultType", "") == "ProgressEvent" &&
                r.value("body", "").rfind("Output was truncated", 0) == 0) {
              body = r["body"].get<std::string>();
              return true;
            }
          }
          std::this_thread::sleep_for(50ms);
          return false;
        },
        30s));
    EXPECT_TRUE(body == expected) << body.substr(0, 100) << " ... "
                                  << body.substr(body.size() -
                                                 std::min<std::size_t>(100, body.size()));
    // The DEBUG line shows the last 64 KiB of the output and says how much came before it.
    EXPECT_NE(log().find(fmt::format("(first {} bytes not shown), stderr: ''",
                                     run.printed + last.size() - 64 * 1024)),
              std::string::npos);
  }
  std::cout << "resident peak above the start of each task: " << runs[0].growth / 1024
            << " KiB (8 MiB as the user), " << runs[1].growth / 1024
            << " KiB (64 MiB as the user), " << runs[2].growth / 1024
            << " KiB (64 MiB as the agent)\n";
  if (kMemoryMeasured) {
    // Each keeps 4 MiB of its output and makes a record of it; holding the whole 64 MiB would
    // cost several times 56 MiB more than the 8 MiB run.
    EXPECT_LT(runs[1].growth, runs[0].growth + 32 * kMiB);
    EXPECT_LT(runs[2].growth, runs[0].growth + 32 * kMiB);
  }
  // The log holds no line anywhere near the size of what was printed.
  EXPECT_LT(log().size(), 4 * kMiB);
}

}  // namespace
}  // namespace quarn
