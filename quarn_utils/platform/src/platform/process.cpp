#include "platform/process.h"

#include <algorithm>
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

core::Task<ProcessResult> run_process(ProcessSpec spec) {
  ProcessRunner runner;
  {
    std::lock_guard<std::mutex> lock(g_runner_mutex);
    runner = g_runner;
  }
  auto run = runner ? runner(std::move(spec)) : run_os_process(std::move(spec));
  ProcessResult result = co_await std::move(run);
  co_return result;
}

void OutputTail::append(std::string_view bytes) {
  // Filling up: plain appends, as for an unbounded output.
  const std::size_t room = limit_ - kept_.size();
  if (room > 0) {
    const std::size_t n = std::min(room, bytes.size());
    // Grown as a string grows, but never beyond the limit: doubling would reserve up to twice
    // what is ever kept.
    if (kept_.size() + n > kept_.capacity()) {
      kept_.reserve(std::min(limit_, std::max(kept_.size() + n, kept_.capacity() * 2)));
    }
    kept_.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  dropped_ += bytes.size();
  if (limit_ == 0) return;
  // Full: the new bytes overwrite the oldest ones. Only the last `limit_` of a long piece can
  // survive it.
  if (bytes.size() >= limit_) {
    bytes.remove_prefix(bytes.size() - limit_);
    kept_.assign(bytes.data(), bytes.size());
    start_ = 0;
    return;
  }
  const std::size_t first = std::min(bytes.size(), limit_ - start_);
  kept_.replace(start_, first, bytes.data(), first);
  kept_.replace(0, bytes.size() - first, bytes.data() + first, bytes.size() - first);
  start_ = (start_ + bytes.size()) % limit_;
}

std::string OutputTail::take() {
  std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(start_), kept_.end());
  start_ = 0;
  return std::exchange(kept_, std::string());
}

}  // namespace quarn::platform
