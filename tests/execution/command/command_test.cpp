// Commands under a time limit, with the real process runner and the powershell.exe stand-in:
// what a finished run, a failed start and the time limit turn into, and that a dropped run
// leaves neither a result nor a process behind.

#include "execution/command/command.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include "execution/command/windows_commands.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/platform/fake_process_runner.h"
#include "system/shell/powershell.h"

namespace quarn::execution::command {
namespace {

using namespace std::chrono_literals;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinAnswer;
using quarn::testing::Standins;

// Wraps script text as a default-shell command, the only command kind these tests run.
model::Command script(std::string text) {
  return model::Command{model::DefaultShell{std::move(text)}};
}

// The size check uses EXPECT rather than ASSERT, so a wrong count is reported and entry 0 is still
// read. std::get throws std::bad_variant_access if that entry holds another result kind.
const model::results::CommandResult& only_command_result(const ResultList& list) {
  EXPECT_EQ(list.size(), 1u);
  return std::get<model::results::CommandResult>(list.at(0).value());
}

TEST(TimeoutTextTest, LimitInItsNaturalUnit) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  };
  // Each limit is written in the largest unit that shows it as a short exact number: 1500ms
  // becomes 1.5s, while 250ms stays in ms. A negative limit such as -5s gives the same text as a
  // zero limit, 0ns.
  const Case cases[] = {
      {300s, "Timeout: took longer than 300s"},   {1500ms, "Timeout: took longer than 1.5s"},
      {250ms, "Timeout: took longer than 250ms"}, {0ns, "Timeout: took longer than 0ns"},
      {-5s, "Timeout: took longer than 0ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timeout_text(c.limit), c.text);
  }
}

class CommandRunTest : public ::testing::Test {
 protected:
  // The id is always "task-1". The limit defaults to kCommandTimeLimit, so only the timeout tests
  // pass their own.
  RunResult run(const std::string& text, std::chrono::nanoseconds limit = kCommandTimeLimit) {
    return runtime_.block_on(run_with_timeout("task-1", script(text), limit));
  }

  // Declared before runtime_, so it is built first and destroyed after the runtime.
  Standins standins_;
  core::Runtime runtime_{2};
};

TEST_F(CommandRunTest, FinishedRunsAreSuccessesWhateverTheExitCode) {
  struct Case {
    const char* name;
    StandinAnswer answer;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::int32_t> status;
  };
  // A run that ends is ok whatever its exit code, and a stream that wrote nothing is absent rather
  // than empty. The status code is dropped only when standard error has text and the exit code is
  // 0: "warning" with exit 0 loses it, while a silent run with exit 0 keeps 0.
  const Case cases[] = {
      {"one word", {.stdout_bytes = "hello\r\n"}, "hello\r\n", std::nullopt, 0},
      {"stderr and exit 3",
       {.stderr_bytes = "broken\r\n", .exit_code = 3},
       std::nullopt,
       "broken\r\n",
       3},
      {"stderr and exit 0: no status code",
       {.stderr_bytes = "warning"},
       std::nullopt,
       "warning",
       std::nullopt},
      {"nothing at all", {}, std::nullopt, std::nullopt, 0},
      {"both streams and exit 1",
       {.stdout_bytes = "out", .stderr_bytes = "err", .exit_code = 1},
       "out",
       "err",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.answer(kPowerShellProgram, c.answer);
    RunResult r = run("Get-Thing -Name 'x'");
    ASSERT_TRUE(r.ok());
    const model::results::CommandResult& cr = only_command_result(*r);
    EXPECT_EQ(cr.id, "task-1");
    EXPECT_EQ(cr.result, c.result);
    EXPECT_EQ(cr.error, c.error);
    EXPECT_EQ(cr.status_code, c.status);
    // Every run carries an idempotency key, checked here only for its length of 36 characters.
    EXPECT_EQ(cr.idempotency_key.size(), 36u);
  }
  // The script reached PowerShell on standard input, with the fixed arguments.
  auto calls = standins_.calls(kPowerShellProgram);
  // Calls accumulate over all five cases and only the last is checked. This assertion guards
  // calls.back() against an empty list.
  ASSERT_FALSE(calls.empty());
  // rfind(text, 0) == 0 is a starts-with test, so standard input may hold more after the script,
  // such as a line ending.
  EXPECT_EQ(calls.back().stdin_bytes.rfind("Get-Thing -Name 'x'", 0), 0u);
  EXPECT_EQ(calls.back().args, system::shell::arguments());
}

TEST_F(CommandRunTest, RunPastTheLimitIsKilledAndReportsTheTimeout) {
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "partial", .delay_seconds = 30});
  const auto before = std::chrono::steady_clock::now();
  RunResult r = run("Start-Sleep 30", 300ms);
  // Ending well under 10 s shows the run was cut at the limit and did not wait out the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(r.ok());
  // A timeout is a failure, so the result list comes from r.error(). It still holds one command
  // result for the same id, with no output and no status code.
  const model::results::CommandResult& cr = only_command_result(r.error());
  EXPECT_EQ(cr.id, "task-1");
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.error, std::optional<std::string>("Timeout: took longer than 300ms"));
  EXPECT_EQ(cr.status_code, std::nullopt);

  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GT(calls[0].pid, 0);
  // The process only has to be gone eventually, not at the instant run returns.
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_alive(calls[0].pid); }));
  EXPECT_FALSE(standins_.calls(kPowerShellProgram)[0].done);
}

TEST_F(CommandRunTest, ZeroLimitEndsAtOnce) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  const auto before = std::chrono::steady_clock::now();
  // A zero limit leaves no time at all: the run ends as a timeout at once.
  RunResult r = run("Start-Sleep 30", 0ns);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(only_command_result(r.error()).error,
            std::optional<std::string>("Timeout: took longer than 0ns"));
  // No call count is asserted, because with a zero limit powershell.exe may never have started.
  // Any process that did start must be gone.
  for (const auto& call : standins_.calls(kPowerShellProgram)) {
    EXPECT_TRUE(
        quarn::testing::wait_until([&] { return !quarn::testing::process_alive(call.pid); }));
  }
}

TEST_F(CommandRunTest, MissingPowershellIsAFailureWithTheSystemMessage) {
  // An empty temporary directory as PATH leaves no powershell.exe to find, so the start itself
  // fails.
  quarn::testing::TempDir empty;
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  RunResult r = run("dir");
  ASSERT_FALSE(r.ok());
  const model::results::CommandResult& cr = only_command_result(r.error());
  ASSERT_TRUE(cr.error.has_value());
  // The streamed << prints the whole message if the prefix check fails.
  EXPECT_EQ(cr.error->rfind("Powershell call failed: ", 0), 0u) << *cr.error;
  // Some text must follow the prefix: the system's reason for the failed start, whose wording is
  // not fixed here.
  EXPECT_GT(cr.error->size(), std::string("Powershell call failed: ").size());
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.status_code, std::nullopt);
}

// A run dropped from outside (a cancelled task) ends without a result and kills powershell.exe,
// where the process runner alone would answer "Powershell call failed".
TEST_F(CommandRunTest, DroppedRunGivesNoResultAndKillsThePowershell) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  bool got_result = false;
  // The coroutine lambdas take the flag as a parameter rather than capturing it. Parameters are
  // copied into the coroutine frame, while captures live in the lambda object, which is gone once
  // the call that creates the coroutine returns.
  auto outer = [](bool* got) -> core::Task<void> {
    // The timer's 300 ms are counted from construction and are far below the run's own 60 s limit,
    // so only the race can end the run.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    auto inner = [](bool* g) -> core::Task<void> {
      (void)co_await run_with_timeout("task-1", script("Start-Sleep 30"), 60s);
      *g = true;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto run = inner(got);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    // awaitable_operators' || resumes with whichever operand finishes first and cancels the other.
    // It yields a variant whose index names the winner.
    auto raced = co_await (std::move(run) || std::move(wait));
    // Index 1 is the timer: the run was still going at 300 ms and was dropped.
    EXPECT_EQ(raced.index(), 1u);
  };
  runtime_.block_on(outer(&got_result));
  // The flag is set only after run_with_timeout returns, so false shows the inner coroutine never
  // got past the run.
  EXPECT_FALSE(got_result);
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  // As with a timeout, a dropped run must kill the powershell.exe it started.
  ASSERT_GT(calls[0].pid, 0);
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_alive(calls[0].pid); }));
}

}  // namespace
}  // namespace quarn::execution::command

// The logic around a process run, on the fake process runner: what PowerShell and msiexec are
// started with, and what their exit codes, outputs, start failures and time limits turn into.
// Exit codes above 255 and Windows' negative codes cannot come out of a Linux process, so they
// are checked only here; the real runner and the stand-ins are above.
namespace quarn::execution::command {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeAnswer;
using quarn::testing::FakeProcessRunner;

// Drives run_with_timeout against the fake runner, whose answers set exit codes, outputs, delays
// and start errors freely and which records every start.
class ProcessLogicTest : public ::testing::Test {
 protected:
  // Builds the default-shell command inline; the id is always "task-7".
  RunResult run(const std::string& text, std::chrono::nanoseconds limit = kCommandTimeLimit) {
    model::Command command{model::DefaultShell{text}};
    return runtime_.block_on(run_with_timeout("task-7", std::move(command), limit));
  }

  // Static, since it needs no fixture state. A wrong count is reported, but entry 0 is still read.
  static const model::results::CommandResult& only_result(const ResultList& list) {
    EXPECT_EQ(list.size(), 1u);
    return std::get<model::results::CommandResult>(list.at(0).value());
  }

  FakeProcessRunner runner_;
  core::Runtime runtime_{2};
};

TEST_F(ProcessLogicTest, CommandResultIsBuiltFromWhatPowerShellLeft) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::int32_t> status;
  };
  // Codes are carried as signed 32-bit values. 3010 fits unchanged, while 0xC0000005 is 3221225477
  // unsigned and reads as 3221225477 − 4294967296 = −1073741819.
  const Case cases[] = {
      {"installer code above 255",
       {.exit_code = 3010, .stdout_bytes = "ok\r\n"},
       "ok\r\n",
       {},
       3010},
      {"a Windows error code is negative",
       {.exit_code = 0xC0000005u, .stderr_bytes = "crash"},
       {},
       "crash",
       -1073741819},
      {"standard error with exit 0 drops the code",
       {.stdout_bytes = "out", .stderr_bytes = "warn"},
       "out",
       "warn",
       {}},
      {"nothing written is absent, not empty", {}, {}, {}, 0},
      {"output that is not UTF-8 is read from the console code page",
       {.stdout_bytes = "caf\xe9"},
       "caf\xc3\xa9",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.answer(c.answer);
    RunResult r = run("Get-Thing");
    ASSERT_TRUE(r.ok());
    const model::results::CommandResult& cr = only_result(*r);
    EXPECT_EQ(cr.id, "task-7");
    EXPECT_EQ(cr.result, c.result);
    EXPECT_EQ(cr.error, c.error);
    EXPECT_EQ(cr.status_code, c.status);
  }
  // Every run started powershell.exe by name with the fixed arguments, the script and one line
  // feed on standard input, and is killed when dropped.
  const auto calls = runner_.calls();
  // One recorded call per case, in case order, shows that each run started exactly one process.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (const auto& call : calls) {
    EXPECT_EQ(call.spec.program, system::shell::kProgram);
    EXPECT_EQ(call.spec.args, system::shell::arguments());
    EXPECT_EQ(call.spec.stdin_bytes, std::optional<std::string>("Get-Thing\n"));
    EXPECT_TRUE(call.spec.kill_on_drop);
    EXPECT_TRUE(call.finished);
  }
}

TEST_F(ProcessLogicTest, FailedStartIsAFailedCommandCarryingTheReason) {
  // The fake runner fails the start with this reason instead of running anything.
  runner_.answer({.start_error = "Permission denied (13)"});
  RunResult r = run("dir");
  ASSERT_FALSE(r.ok());
  const model::results::CommandResult& cr = only_result(r.error());
  // The message is the fixed prefix, then the program name, a colon and the runner's reason.
  EXPECT_EQ(cr.error, std::optional<std::string>(
                          "Powershell call failed: powershell.exe: Permission denied (13)"));
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.status_code, std::nullopt);
}

TEST_F(ProcessLogicTest, TimeLimitDropsTheRunAndOnlyARunPastItTimesOut) {
  // Each answer is tied to a piece of script text, so the two runs below get different answers.
  // The slow one would take 60 s.
  runner_.answer_when("Start-Sleep", {.stdout_bytes = "late", .takes = 60s});
  runner_.answer_when("Quick", {.stdout_bytes = "in time", .takes = 10ms});
  const auto before = std::chrono::steady_clock::now();
  // A 50 ms limit against a 60 s answer.
  RunResult slow = run("Start-Sleep 60", 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(only_result(slow.error()).error,
            std::optional<std::string>("Timeout: took longer than 50ms"));
  EXPECT_EQ(only_result(slow.error()).result, std::nullopt);

  // A 10 ms answer under a 5 s limit finishes and is ok: only a run past its limit times out.
  RunResult quick = run("Quick", 5s);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(only_result(*quick).result, std::optional<std::string>("in time"));

  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The timed-out run was dropped before finishing, while the quick one finished.
  EXPECT_TRUE(calls[0].dropped);
  EXPECT_FALSE(calls[0].finished);
  EXPECT_TRUE(calls[1].finished);
}

TEST_F(ProcessLogicTest, MsiexecRunsAreDoneWhateverTheirCodeAndNeverKilledWithTheWait) {
  namespace wc = command;
  // Exit codes 1603 and 3010 both still count as done: msiexec runs succeed whatever code they end
  // with.
  runner_.answer({.exit_code = 1603});
  EXPECT_TRUE(runtime_.block_on(wc::install_msi("/d/setup.msi", "/d/setup.log")).ok());
  runner_.answer({.exit_code = 3010, .stdout_bytes = "restart needed"});
  EXPECT_TRUE(runtime_.block_on(wc::uninstall_agent(std::string("{1234-ABCD}"))).ok());
  runner_.answer({.start_error = "No such file or directory (2)"});
  // Only a failed start fails. Its error text is the runner's reason alone, with none of the
  // PowerShell prefix.
  core::Status missing = runtime_.block_on(wc::uninstall_agent(std::string("{1234-ABCD}")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (2)");

  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Only the first two calls have their arguments compared with the argument builders.
  EXPECT_EQ(calls[0].spec.args, wc::install_arguments("/d/setup.msi", "/d/setup.log"));
  EXPECT_EQ(calls[1].spec.args, wc::uninstall_arguments("{1234-ABCD}"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.spec.program, wc::kMsiexec);
    // Unlike PowerShell runs, msiexec is neither killed when its wait is dropped nor given
    // standard input.
    EXPECT_FALSE(call.spec.kill_on_drop);
    EXPECT_EQ(call.spec.stdin_bytes, std::nullopt);
  }
}

TEST_F(ProcessLogicTest, CommandKeepsTheEndOfEachOutputAndItsResultIsWrittenAsCut) {
  // Longer than a run keeps: the kept end is longer still than a written result keeps, so the
  // result is written with the truncation notice and the output's last characters.
  const std::string huge =
      std::string(kKeptOutputBytes, 'a') + std::string(1000, 'b') + "last line\r\n";
  // Standard error is huge with one extra leading "e", which falls in the dropped start, so both
  // streams keep the same end.
  runner_.answer({.exit_code = 1, .stdout_bytes = huge, .stderr_bytes = "e" + huge});
  RunResult r = run("Get-Huge");
  ASSERT_TRUE(r.ok());
  const model::results::CommandResult& cr = only_result(*r);
  EXPECT_EQ(cr.result, huge.substr(huge.size() - kKeptOutputBytes));
  EXPECT_EQ(cr.error, huge.substr(huge.size() - kKeptOutputBytes));
  EXPECT_EQ(cr.status_code, 1);

  // Writing the result as JSON cuts each field further and puts the truncation notice first.
  auto written = model::results::TaskResult(cr).to_json();
  ASSERT_TRUE(written.ok());
  const auto doc = nlohmann::json::parse(*written);
  for (const char* key : {"result", "error"}) {
    SCOPED_TRACE(key);
    const std::string text = doc[key].get<std::string>();
    EXPECT_EQ(text.rfind("Output was truncated due to its size:\n...\n", 0), 0u);
    // 11 is the length of "last line\r\n".
    EXPECT_EQ(text.substr(text.size() - 11), "last line\r\n");
  }
  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The same bound is handed to the runner for each stream.
  EXPECT_EQ(calls[0].spec.stdout_limit, kKeptOutputBytes);
  EXPECT_EQ(calls[0].spec.stderr_limit, kKeptOutputBytes);
}

TEST_F(ProcessLogicTest, OutputNeededWholeIsKeptUpToItsBoundAndFailsBeyondIt) {
  // Standard output is wanted whole up to 16 bytes, while standard error keeps only its last 4
  // bytes.
  const OutputPolicy whole{.stdout_limit = 16, .stdout_whole = true, .stderr_limit = 4};
  struct Case {
    const char* name;
    std::string out;
    bool ok;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  // At 16 bytes the output is kept whole and "an error" is cut to its last 4 bytes, "rror". At 17
  // bytes the run fails, and its error names the 16-byte bound instead of carrying standard error.
  const Case cases[] = {
      {"at the bound", std::string(16, 'x'), true, std::string(16, 'x'), "rror"},
      {"one byte past it", std::string(17, 'x'), false, std::nullopt,
       "Standard output is larger than the 16 bytes accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.answer({.stdout_bytes = c.out, .stderr_bytes = "an error"});
    model::Command command{model::DefaultShell{"Get-Report"}};
    RunResult r = runtime_.block_on(run_with_timeout("scan-1", std::move(command), 5s, whole));
    ASSERT_EQ(r.ok(), c.ok);
    // The command result is read from whichever side the run ended on.
    const model::results::CommandResult& cr = only_result(r.ok() ? *r : r.error());
    EXPECT_EQ(cr.id, "scan-1");
    EXPECT_EQ(cr.result, c.result);
    EXPECT_EQ(cr.error, c.error);
  }
}

}  // namespace
}  // namespace quarn::execution::command
