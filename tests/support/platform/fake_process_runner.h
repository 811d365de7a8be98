#pragma once

// A fake of the agent's process runner for unit tests of the logic around a run: while it lives,
// every `platform::run_process` call is recorded and answered as scripted, and no process starts.
// An answer's outputs are kept as the real runner keeps them: the last `stdout_limit` /
// `stderr_limit` bytes, the rest counted as dropped. The PATH stand-ins (support/core/standins.h)
// remain for tests of real processes.
//
//   quarn::testing::FakeProcessRunner runner;
//   runner.answer({.exit_code = 3010, .stdout_bytes = "done\r\n"});
//   runner.answer_when("Get-Thing", {.start_error = "No such file or directory (2)"});
//   ... run the code under test ...
//   auto calls = runner.calls();  // the spec of each run, and how it ended

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quarn::testing {

struct FakeAnswer {
  std::uint32_t exit_code = 0;  // any 32-bit code, as Windows reports it
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  // The run fails to start (or to be waited for) with this text instead.
  std::optional<std::string> start_error{};
  // How long the run takes, waited on the caller's executor; absent: it ends at once. A run
  // dropped while it waits ends the way a real one does: with "Operation canceled (125)".
  std::optional<std::chrono::milliseconds> takes{};
  // The child was still running when the run gave up (`ProcessSpec::give_up_after`).
  bool still_running = false;
  // Where a start error failed (the stages of `platform::ProcessError`).
  platform::ProcessError::Stage error_stage = platform::ProcessError::Stage::Start;
};

struct FakeCall {
  platform::ProcessSpec spec;
  bool finished = false;  // answered in full
  bool dropped = false;   // cancelled or destroyed before its answer
};

class FakeProcessRunner {
 public:
  // Installs the fake; the destructor puts back the runner it replaced.
  FakeProcessRunner();
  ~FakeProcessRunner();
  FakeProcessRunner(const FakeProcessRunner&) = delete;
  FakeProcessRunner& operator=(const FakeProcessRunner&) = delete;

  // The answer to every run that no rule matches (by default: exit code 0, no output).
  void answer(const FakeAnswer& a);
  // An answer for runs whose standard input, one of whose arguments, or whose whole command line
  // contains `contains`; rules are tried in the order they were added.
  void answer_when(const std::string& contains, const FakeAnswer& a);

  // Every run so far, in the order they started.
  std::vector<FakeCall> calls() const;
  // The runs started and not yet ended, now; the most there have been at once.
  std::size_t running() const;
  std::size_t most_at_once() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  platform::ProcessRunner previous_;
};

}  // namespace quarn::testing
