// The logic around a process run, on the fake process runner: what PowerShell and msiexec are
// started with, and what their exit codes, outputs, start failures and time limits turn into.
// Exit codes above 255 and Windows' negative codes cannot come out of a Linux process, so they
// are checked only here; the real runner and the stand-ins are in command_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include "execution/command/command.h"
#include "execution/command/windows_commands.h"
#include "support/platform/fake_process_runner.h"
#include "system/shell/powershell.h"

namespace quarn::execution::command {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeAnswer;
using quarn::testing::FakeProcessRunner;

// Runs scripts through run_with_timeout while the fake runner supplies each answer and records
// each start, so exit codes no Linux process can return are reachable.
class ProcessLogicTest : public ::testing::Test {
 protected:
  // The id is always "task-7", and the limit defaults to kCommandTimeLimit.
  RunResult run(const std::string& text, std::chrono::nanoseconds limit = kCommandTimeLimit) {
    model::Command command{model::DefaultShell{text}};
    return runtime_.block_on(run_with_timeout("task-7", std::move(command), limit));
  }

  // Static, as it reads no fixture state. The count check is an EXPECT, so entry 0 is still read
  // after a mismatch.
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
  // Status codes are signed 32-bit. 3010 stays 3010, while 0xC0000005 (3221225477 unsigned) minus
  // 4294967296 gives −1073741819. A code is dropped only when standard error has text and the exit
  // code is 0.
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
    // Each case sets the answer for the run that follows it.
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
  // Exactly one call per case shows that no run started twice or was skipped.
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
  // The start fails with this reason before any output exists.
  runner_.answer({.start_error = "Permission denied (13)"});
  RunResult r = run("dir");
  ASSERT_FALSE(r.ok());
  const model::results::CommandResult& cr = only_result(r.error());
  // Prefix, program name, then the runner's reason, each joined by ": ".
  EXPECT_EQ(cr.error, std::optional<std::string>(
                          "Powershell call failed: powershell.exe: Permission denied (13)"));
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.status_code, std::nullopt);
}

TEST_F(ProcessLogicTest, TimeLimitDropsTheRunAndOnlyARunPastItTimesOut) {
  // The answer is picked by script text. "Start-Sleep" would take 60 s and "Quick" only 10 ms.
  runner_.answer_when("Start-Sleep", {.stdout_bytes = "late", .takes = 60s});
  runner_.answer_when("Quick", {.stdout_bytes = "in time", .takes = 10ms});
  const auto before = std::chrono::steady_clock::now();
  RunResult slow = run("Start-Sleep 60", 50ms);
  // Ending under 10 s shows the 50 ms limit cut the 60 s answer short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(only_result(slow.error()).error,
            std::optional<std::string>("Timeout: took longer than 50ms"));
  EXPECT_EQ(only_result(slow.error()).result, std::nullopt);

  // Within its 5 s limit the quick run ends normally and keeps its output.
  RunResult quick = run("Quick", 5s);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(only_result(*quick).result, std::optional<std::string>("in time"));

  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The slow call was dropped without finishing. The quick call finished.
  EXPECT_TRUE(calls[0].dropped);
  EXPECT_FALSE(calls[0].finished);
  EXPECT_TRUE(calls[1].finished);
}

TEST_F(ProcessLogicTest, MsiexecRunsAreDoneWhateverTheirCodeAndNeverKilledWithTheWait) {
  namespace wc = command;
  // 1603 still counts as done, as does 3010 below.
  runner_.answer({.exit_code = 1603});
  EXPECT_TRUE(runtime_.block_on(wc::install_msi("/d/setup.msi", "/d/setup.log")).ok());
  runner_.answer({.exit_code = 3010, .stdout_bytes = "restart needed"});
  EXPECT_TRUE(runtime_.block_on(wc::uninstall_agent(std::string("{1234-ABCD}"))).ok());
  runner_.answer({.start_error = "No such file or directory (2)"});
  // A start failure is the only failing case, reported with the runner's reason and no prefix.
  core::Status missing = runtime_.block_on(wc::uninstall_agent(std::string("{1234-ABCD}")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (2)");

  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Argument lists are compared for the two runs that started; the third failed at start.
  EXPECT_EQ(calls[0].spec.args, wc::install_arguments("/d/setup.msi", "/d/setup.log"));
  EXPECT_EQ(calls[1].spec.args, wc::uninstall_arguments("{1234-ABCD}"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.spec.program, wc::kMsiexec);
    // msiexec is not killed when its wait is dropped and gets no standard input, unlike PowerShell
    // runs.
    EXPECT_FALSE(call.spec.kill_on_drop);
    EXPECT_EQ(call.spec.stdin_bytes, std::nullopt);
  }
}

TEST_F(ProcessLogicTest, CommandKeepsTheEndOfEachOutputAndItsResultIsWrittenAsCut) {
  // Longer than a run keeps: the kept end is longer still than a written result keeps, so the
  // result is written with the truncation notice and the output's last characters.
  const std::string huge =
      std::string(kKeptOutputBytes, 'a') + std::string(1000, 'b') + "last line\r\n";
  // The extra leading "e" on standard error lies in the removed start, so both kept ends match.
  runner_.answer({.exit_code = 1, .stdout_bytes = huge, .stderr_bytes = "e" + huge});
  RunResult r = run("Get-Huge");
  ASSERT_TRUE(r.ok());
  const model::results::CommandResult& cr = only_result(*r);
  EXPECT_EQ(cr.result, huge.substr(huge.size() - kKeptOutputBytes));
  EXPECT_EQ(cr.error, huge.substr(huge.size() - kKeptOutputBytes));
  EXPECT_EQ(cr.status_code, 1);

  // The JSON form cuts each field again and puts the truncation notice in front.
  auto written = model::results::TaskResult(cr).to_json();
  ASSERT_TRUE(written.ok());
  const auto doc = nlohmann::json::parse(*written);
  for (const char* key : {"result", "error"}) {
    SCOPED_TRACE(key);
    const std::string text = doc[key].get<std::string>();
    EXPECT_EQ(text.rfind("Output was truncated due to its size:\n...\n", 0), 0u);
    // 11 characters is exactly "last line\r\n".
    EXPECT_EQ(text.substr(text.size() - 11), "last line\r\n");
  }
  const auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The runner is told to keep the same bound of each stream.
  EXPECT_EQ(calls[0].spec.stdout_limit, kKeptOutputBytes);
  EXPECT_EQ(calls[0].spec.stderr_limit, kKeptOutputBytes);
}

TEST_F(ProcessLogicTest, OutputNeededWholeIsKeptUpToItsBoundAndFailsBeyondIt) {
  // Standard output must fit whole in 16 bytes, while standard error keeps its last 4 bytes.
  const OutputPolicy whole{.stdout_limit = 16, .stdout_whole = true, .stderr_limit = 4};
  struct Case {
    const char* name;
    std::string out;
    bool ok;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  // 16 bytes pass whole, and "an error" keeps its last 4 bytes, "rror". 17 bytes fail the run, and
  // the error states the bound instead of carrying standard error.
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
    // Whether ok or not, the single command result is read from the side the run ended on.
    const model::results::CommandResult& cr = only_result(r.ok() ? *r : r.error());
    EXPECT_EQ(cr.id, "scan-1");
    EXPECT_EQ(cr.result, c.result);
    EXPECT_EQ(cr.error, c.error);
  }
}

}  // namespace
}  // namespace quarn::execution::command
