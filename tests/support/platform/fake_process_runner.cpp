/*
 * Implements the fake runner. The constructor installs a closure that sends every run to
 * `fake_run`, which records the spec and picks an answer under the shared `State` mutex, may wait
 * on a timer, and then builds a result with outputs trimmed as the real runner trims them. `State`
 * is held by `shared_ptr`, so a run still suspended after the runner object is gone can still
 * update it. A `CallEnd` guard on each run's frame sets `finished` or `dropped` and lowers the
 * running count, however the frame ends. The test-facing methods read or change `State` under the
 * same mutex.
 */
#include "support/platform/fake_process_runner.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/os_error.h"

namespace quarn::testing {

// All fields are guarded by `mu`; `mu` is mutable so that the const getters can lock it.
struct FakeProcessRunner::State {
  mutable std::mutex mu;
  FakeAnswer fallback;
  std::vector<std::pair<std::string, FakeAnswer>> rules;
  std::vector<FakeCall> calls;
  std::size_t running = 0;       // calls started and not yet ended
  std::size_t most_running = 0;  // the most at once so far
};

namespace {

using State = FakeProcessRunner::State;

// Marks the call dropped unless the run got to its answer (a frame destroyed while it waits
// passes here too).
class CallEnd {
 public:
  CallEnd(std::shared_ptr<State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}
  CallEnd(const CallEnd&) = delete;
  CallEnd& operator=(const CallEnd&) = delete;
  // This runs on a normal return and also when the coroutine frame is destroyed mid-wait, so
  // `running` falls once for each call that `record` counted. `index_` stays valid because `calls`
  // only grows.
  ~CallEnd() {
    std::lock_guard<std::mutex> lock(state_->mu);
    FakeCall& call = state_->calls[index_];
    call.finished = finished_;
    call.dropped = !finished_;
    --state_->running;
  }
  void finished() { finished_ = true; }

 private:
  std::shared_ptr<State> state_;
  std::size_t index_;
  bool finished_ = false;
};

// Records the call and picks its answer.
std::pair<std::size_t, FakeAnswer> record(State& state, platform::ProcessSpec spec) {
  std::lock_guard<std::mutex> lock(state.mu);
  FakeAnswer answer = state.fallback;
  // Absent stdin counts as empty, so it cannot match a non-empty rule text.
  const std::string input = spec.stdin_bytes.value_or(std::string());
  auto matches = [&](const std::string& text) {
    if (input.find(text) != std::string::npos) return true;
    if (spec.command_line && spec.command_line->find(text) != std::string::npos) return true;
    for (const auto& arg : spec.args) {
      if (arg.find(text) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& [text, rule] : state.rules) {
    if (matches(text)) {
      answer = rule;
      break;
    }
  }
  state.calls.push_back(FakeCall{std::move(spec)});
  // `running` is incremented before the max, so this call counts. For two overlapping runs,
  // `running` goes 1 then 2 and `most_running` becomes 2.
  state.most_running = std::max(state.most_running, ++state.running);
  // The index of the new call, which `CallEnd` uses to update that entry later.
  return {state.calls.size() - 1, std::move(answer)};
}

// The last `limit` bytes of `bytes`, as the real runner keeps an output.
std::string keep(std::string bytes, std::size_t limit, std::uint64_t& dropped) {
  // With limit 4 and "abcdef", the last 4 bytes are kept and `dropped` becomes 2.
  platform::OutputTail tail(limit);
  tail.append(bytes);
  dropped = tail.dropped();
  return tail.take();
}

core::Task<platform::ProcessResult> fake_run(std::shared_ptr<State> state,
                                             platform::ProcessSpec spec) {
  // The limits are read before `spec` is moved into `record`.
  const std::size_t stdout_limit = spec.stdout_limit;
  const std::size_t stderr_limit = spec.stderr_limit;
  std::pair<std::size_t, FakeAnswer> picked = record(*state, std::move(spec));
  FakeAnswer& answer = picked.second;
  // The guard is created only after `record` has incremented `running`, so its destructor balances
  // that increment.
  CallEnd end(state, picked.first);
  if (answer.takes) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *answer.takes);
    auto waited = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(waited);
    // This returns before `finished()`, so a cancelled wait is recorded as dropped.
    if (ec) co_return core::fail(platform::os_error_text(ECANCELED));
  }
  // This is set before the start-error check, so a scripted start failure counts as finished, not
  // dropped.
  end.finished();
  if (answer.start_error) {
    co_return core::fail(platform::ProcessError(*answer.start_error, answer.error_stage));
  }
  platform::ProcessOutput out;
  // A run reported as still running always has exit code 0, whatever the answer's `exit_code` is.
  out.exit_code = answer.still_running ? 0 : answer.exit_code;
  out.still_running = answer.still_running;
  out.stdout_bytes = keep(std::move(answer.stdout_bytes), stdout_limit, out.stdout_dropped);
  out.stderr_bytes = keep(std::move(answer.stderr_bytes), stderr_limit, out.stderr_dropped);
  co_return out;
}

}  // namespace

FakeProcessRunner::FakeProcessRunner() : state_(std::make_shared<State>()) {
  // The returned runner is kept in `previous_` so the destructor can put it back.
  previous_ = platform::replace_process_runner(
      [state = state_](platform::ProcessSpec spec) { return fake_run(state, std::move(spec)); });
}

FakeProcessRunner::~FakeProcessRunner() { platform::replace_process_runner(std::move(previous_)); }

void FakeProcessRunner::answer(const FakeAnswer& a) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fallback = a;
}

void FakeProcessRunner::answer_when(const std::string& contains, const FakeAnswer& a) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Rules are appended and never replaced; with duplicate texts, the earlier rule wins.
  state_->rules.emplace_back(contains, a);
}

std::size_t FakeProcessRunner::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

std::size_t FakeProcessRunner::most_at_once() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->most_running;
}

std::vector<FakeCall> FakeProcessRunner::calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

}  // namespace quarn::testing
