// PowerShell runs through the powershell.exe stand-in: the cost of one run (process start,
// script on standard input, both outputs drained, exit awaited) and of runs side by side, and
// the decoding of large outputs.

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/core/standins.h"
#include "system/shell/powershell.h"

namespace {

using namespace quarn;
using quarn::testing::kPowerShellProgram;

void BM_RunScript(benchmark::State& state) {
  quarn::testing::Standins standins;
  standins.answer(kPowerShellProgram, {.stdout_bytes = "5.11.9\r\n"});
  core::Runtime runtime(2);
  for (auto _ : state) {
    auto out = runtime.block_on(system::shell::run_script("Get-Date"));
    if (!out.ok() || out->stdout_text != "5.11.9\r\n") state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunScript)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

core::Task<int> eight_runs() {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace ps = system::shell;
  auto op = ps::run_script("a") && ps::run_script("b") && ps::run_script("c") &&
            ps::run_script("d") && ps::run_script("e") && ps::run_script("f") &&
            ps::run_script("g") && ps::run_script("h");
  auto results = co_await std::move(op);
  int ok = 0;
  std::apply([&](auto&... r) { ((ok += r.ok() ? 1 : 0), ...); }, results);
  co_return ok;
}

void BM_RunScriptEightAtOnce(benchmark::State& state) {
  quarn::testing::Standins standins;
  standins.answer(kPowerShellProgram, {.stdout_bytes = "ok\r\n"});
  core::Runtime runtime(4);
  for (auto _ : state) {
    if (runtime.block_on(eight_runs()) != 8) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_RunScriptEightAtOnce)->Iterations(125)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeOutput(benchmark::State& state) {
  std::string utf8;
  while (utf8.size() < (1u << 20))
    utf8 +=
        "Name  Gr\xC3\xB6\xC3\x9F"
        "e  12345\r\n";
  std::string legacy = utf8;
  legacy.push_back('\xFC');  // one invalid byte: the whole text is decoded from the code page
  const bool invalid = state.range(0) == 1;
  for (auto _ : state) {
    auto out = system::shell::Output::from_process_output({0, invalid ? legacy : utf8, ""});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(utf8.size()));
}
BENCHMARK(BM_DecodeOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
