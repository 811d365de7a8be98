#include "platform/process.h"

#include <mutex>
#include <utility>

namespace quarn::platform {

namespace {

std::mutex g_runner_mutex;
ProcessRunner g_runner;  // empty: the platform's own

}  // namespace

ProcessRunner replace_process_runner(ProcessRunner runner) {
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  return std::exchange(g_runner, std::move(runner));
}

rt::Task<ProcessResult> run_process(ProcessSpec spec) {
  ProcessRunner runner;
  {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    runner = g_runner;
  }
  auto run = runner ? runner(std::move(spec)) : run_os_process(std::move(spec));
  ProcessResult result = co_await std::move(run);
  co_return result;
}

}  // namespace quarn::platform
