// Reading a typical signed task frame's data (an Install task of 20 steps, about 8 KB) and
// writing one result batch of 100 results.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "model/results/shared_command_structs.h"
#include "model/task_model.h"

namespace {

using namespace quarn;

// Builds a 64-character hex string in which each character is picked by (seed * 7 + i * 13) mod
// 16. For example, seed 0 gives '0' at i = 0 and 'd' at i = 1. A different seed shifts the whole
// pattern, so each step's hash differs.
std::string hex64(int seed) {
  std::string s;
  for (int i = 0; i < 64; ++i) s.push_back("0123456789abcdef"[(seed * 7 + i * 13) % 16]);
  return s;
}

// Builds the task as JSON text from fmt templates, in which doubled braces are literal braces.
std::string typical_install_task() {
  std::string steps;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) steps += ",";
    const bool nested = i % 5 == 0;
    // Steps 0, 5, 10 and 15 are nested and have a null parent, and so do steps 1 to 4. Every other
    // step points at the nested step before it through i / 5 * 5. For example, step 7 gets the
    // parent whose id ends in 000000000005.
    const std::string parent = (i % 5 == 0 || i < 5)
                                   ? "null"
                                   : fmt::format("\"3f9b2c1e-0000-4000-8000-{:012}\"", i / 5 * 5);
    // Only steps where i % 5 == 1 get one additional .cab file, and only steps where i % 5 == 2
    // get a conditions object. All others get an empty array and null.
    steps += fmt::format(
        R"({{"id":"3f9b2c1e-0000-4000-8000-{:012}","title":"Step {}","stepType":"{}","parentId":{},)"
        R"("fileName":"s{}.msi","assetUrl":"https://dl.example.com/s{}.msi",)"
        R"("assetHash":"{}","command":"msiexec.exe","args":"/i s{}.msi /qn",)"
        R"("successCodes":["0","3010"],)"
        R"("additionalFiles":{},"conditions":{}}})",
        i, i + 1, nested ? "nested" : "msi", parent, i, i, hex64(i), i,
        i % 5 == 1
            ? fmt::format(
                  R"([{{"fileName":"data-{}.cab","assetUrl":"https://dl.example.com/p/7d1e/data-{}.cab","assetHash":"{}"}}])",
                  i, i, hex64(i + 100))
            : "[]",
        i % 5 == 2
            ? R"({"conditions":[{"test":"Test-Path 'C:\\Program Files\\Example'","id":"c1"}],"conj":"and"})"
            : "null");
  }
  return fmt::format(
      R"({{"id":"9a8b7c6d-1111-4222-8333-444455556666","isAsync":false,"deviceId":"c0ffee00-1234-4abc-9def-0123456789ab",)"
      R"("taskType":"Install","package":{{"name":"Example Suite","packageVersionId":"5e6f7a8b-2222-4333-8444-555566667777",)"
      R"("version":"24.1.3","timeout":90,"conditions":null,"steps":[{}]}}}})",
      steps);
}

// The text is built once and cached, so building it never falls inside a timed loop.
const std::string& task_text() {
  static const std::string text = typical_install_task();
  return text;
}

void BM_ReadInstallTask(benchmark::State& state) {
  const std::string& text = task_text();
  for (auto _ : state) {
    auto t = model::Task::deserialize(text);
    // A failed read marks the run as errored but does not leave the loop.
    if (!t) state.SkipWithError(t.error().display().c_str());
    benchmark::DoNotOptimize(t);
  }
  // Reports throughput as the input size times the number of iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadInstallTask);

// The parse alone (nlohmann SAX into the reader's node tree), to see where reading time goes.
void BM_ParseInstallTaskOnly(benchmark::State& state) {
  const std::string& text = task_text();
  for (auto _ : state) {
    auto d = json::Document::parse(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseInstallTaskOnly);

// The typed reading alone, from text parsed once.
void BM_TypedReadOnly(benchmark::State& state) {
  // The text is parsed once, before the loop, so only Task::json_read is timed.
  const auto doc = json::Document::parse(task_text());
  for (auto _ : state) {
    auto t = model::Task::json_read(json::Val{&doc, 0}, json::Ctx{});
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TypedReadOnly);

// Baseline: nlohmann's own DOM parse of the same text.
void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = task_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse);

// The kind of result cycles through i % 3, giving 34 progress events (i = 0, 3, …, 99), 33 command
// results and 33 install results. Each command result's output is 400 + 2 + 200 = 602 characters.
std::vector<model::results::TaskResult> result_batch() {
  std::vector<model::results::TaskResult> out;
  for (int i = 0; i < 100; ++i) {
    const std::string id = fmt::format("9a8b7c6d-1111-4222-8333-{:012}", i);
    switch (i % 3) {
      case 0:
        out.emplace_back(model::results::ProgressEvent::create(
            id, fmt::format("Step {} finished with exit code 0", i),
            "3f9b2c1e-0000-4000-8000-000000000001", 0));
        break;
      case 1:
        out.emplace_back(model::results::CommandResult::create(
            id, std::string(400, 'o') + "\r\n" + std::string(200, 'p'), std::nullopt, 0));
        break;
      default:
        out.emplace_back(model::results::InstallResult::create(
            id, model::results::Outcome::errors({"Step failed", "Failed to run task"}), false));
    }
  }
  return out;
}

void BM_WriteResultBatch(benchmark::State& state) {
  const auto batch = result_batch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string and writer each iteration, so every pass pays for building the whole output.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("deviceId");
    w.string("c0ffee00-1234-4abc-9def-0123456789ab");
    w.key("tasks");
    w.begin_array();
    for (const auto& r : batch) r.serialize(w);
    w.end_array();
    w.end_object();
    // The batch never changes, so every iteration writes the same number of bytes, and keeping the
    // last size is enough for the counters.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResultBatch);

void BM_ReadStoredResult(benchmark::State& state) {
  // Element 1 has i % 3 == 1, so this times reading back a stored command result with its
  // 602-character output.
  const std::string text = *result_batch()[1].to_json();
  for (auto _ : state) {
    auto r = model::results::TaskResult::deserialize(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadStoredResult);

}  // namespace

BENCHMARK_MAIN();
