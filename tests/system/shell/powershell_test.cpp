#include "system/shell/powershell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::system::shell {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinAnswer;
using quarn::testing::Standins;

// Builds a fresh two-thread runtime for each call and blocks until the run finishes, so runs never
// share a runtime; tests that need racing or parallel runs build their own.
core::Result<Output> run(const std::string& script) {
  core::Runtime runtime(2);
  return runtime.block_on(run_script(script));
}

// ---- Output built from injected process results (exit codes beyond 255 cannot come from a
// Linux child) ----

TEST(OutputTest, FromProcessOutputAndExitCodeRule) {
  // code is the raw unsigned exit status; raw is what from_process_output must give, and with_rule
  // is the same Output after apply_exit_code_rule.
  struct Case {
    const char* name;
    std::uint32_t code;
    std::string out;
    std::string err;
    Output raw;        // from_process_output
    Output with_rule;  // after apply_exit_code_rule
  };
  // Per these rows, empty streams become nullopt, and the rule drops the exit code only when it is
  // zero and stderr has text. Codes are reinterpreted as signed 32-bit: 0xC0000005 gives
  // -1073741819 and 0x80000000 gives INT32_MIN.
  const Case cases[] = {
      {"nothing written", 0, "", "", {0, {}, {}}, {0, {}, {}}},
      {"stdout only", 0, "hello\r\n", "", {0, "hello\r\n", {}}, {0, "hello\r\n", {}}},
      {"zero with stderr", 0, "", "warn", {0, {}, "warn"}, {{}, {}, "warn"}},
      {"non-zero with stderr", 5, "x", "bad", {5, "x", "bad"}, {5, "x", "bad"}},
      {"non-zero without stderr", 3, "", "", {3, {}, {}}, {3, {}, {}}},
      {"NTSTATUS code is negative",
       0xC0000005u,
       "",
       "",
       {-1073741819, {}, {}},
       {-1073741819, {}, {}}},
      {"largest positive", 0x7FFFFFFFu, "", "", {2147483647, {}, {}}, {2147483647, {}, {}}},
      {"high bit alone", 0x80000000u, "", "e", {INT32_MIN, {}, "e"}, {INT32_MIN, {}, "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = Output::from_process_output({c.code, c.out, c.err});
    EXPECT_EQ(out, c.raw);
    EXPECT_EQ(apply_exit_code_rule(out), c.with_rule);
  }
}

// Bytes that are not valid UTF-8 are re-decoded as one piece: 0xFC becomes C3 BC, 0xDF becomes C3
// 9F, and on stderr 0x81 becomes C2 81.
TEST(OutputTest, InvalidUtf8IsDecodedWholeFromTheConsoleCodePage) {
  // "Grüße" in a single-byte code page, then a line break: decoded as a whole, final
  // characters included.
  Output out = Output::from_process_output({0,
                                            "Gr\xFC\xDF"
                                            "e\r\n",
                                            "\x81"});
  // The trailing "e\r\n" surviving shows the fallback decodes the whole buffer, not just the part
  // before the first bad byte.
  EXPECT_EQ(out.stdout_text, std::optional<std::string>("Gr\xC3\xBC\xC3\x9F"
                                                        "e\r\n"));
  EXPECT_EQ(out.stderr_text, std::optional<std::string>("\xC2\x81"));
  // Valid UTF-8 is used unchanged.
  Output utf8 = Output::from_process_output({0,
                                             "Gr\xC3\xBC\xC3\x9F"
                                             "e",
                                             ""});
  EXPECT_EQ(utf8.stdout_text, std::optional<std::string>("Gr\xC3\xBC\xC3\x9F"
                                                         "e"));
}

TEST(OutputTest, CutOutputStartsAtAWholeCharacterAndCountsWhatWentBefore) {
  struct Case {
    const char* name;
    std::string kept;
    std::uint64_t dropped;
    std::optional<std::string> text;
    std::uint64_t dropped_after;
  };
  // kept is the tail left after dropped bytes were cut. Leading UTF-8 continuation bytes are
  // skipped and added to the count: one stray byte turns 10 into 11, three turn 5 into 8, and two
  // stray bytes alone leave no text and turn 7 into 9.
  const Case cases[] = {
      // Without the skip the stray byte would make the whole text read as the console code page.
      {"cut inside a two-byte character", "\xA9 caf\xC3\xA9", 10, " caf\xC3\xA9", 11},
      {"cut inside a four-byte character", "\x9F\x98\x80 end", 5, " end", 8},
      {"cut between characters", "\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9", 5},
      {"nothing but stray bytes", "\x80\x80", 7, std::nullopt, 9},
      // A whole output is decoded as it is.
      {"not cut", "\xA9", 0, "\xC2\xA9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go to both streams so one row checks the stdout path and the stderr path
    // alike.
    platform::ProcessOutput raw;
    raw.stdout_bytes = c.kept;
    raw.stdout_dropped = c.dropped;
    raw.stderr_bytes = c.kept;
    raw.stderr_dropped = c.dropped;
    Output out = Output::from_process_output(raw);
    EXPECT_EQ(out.stdout_text, c.text);
    EXPECT_EQ(out.stdout_dropped, c.dropped_after);
    EXPECT_EQ(out.stderr_text, c.text);
    EXPECT_EQ(out.stderr_dropped, c.dropped_after);
  }
}

TEST(OutputTest, DebugForms) {
  EXPECT_EQ(debug_string(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_string(std::optional<std::string>("a\"b\\c\r\n\t\x01")),
            "Some(\"a\\\"b\\\\c\\r\\n\\t\\u{1}\")");
  EXPECT_EQ(debug_string(Output{0, "hi\r\n", {}}),
            "Output { exit_code: Some(0), stdout: Some(\"hi\\r\\n\"), stderr: None }");
  EXPECT_EQ(debug_string(Output{{}, {}, "x"}),
            "Output { exit_code: None, stdout: None, stderr: Some(\"x\") }");
}

// ---- runs through the powershell.exe stand-in ----

class RunScriptTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture, so recorded calls and configured answers do not leak between
  // tests.
  Standins standins;
};

TEST_F(RunScriptTest, StartsPowerShellByNameWithTheFixedArgumentsAndFeedsTheScript) {
  quarn::testing::TempDir cwd;
  quarn::testing::ScopedEnv probe("KIV_STANDIN_PROBE", "inherited value");
  standins.record_env(kPowerShellProgram, {"KIV_STANDIN_PROBE"});
  std::filesystem::path old_cwd = std::filesystem::current_path();
  // The run happens in a temporary directory to prove the child inherits the caller's working
  // directory; the old directory is restored before any ASSERT can return early.
  std::filesystem::current_path(cwd.path());
  auto out = run("Get-Date\r\nWrite-Output \"two\"");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(out.ok()) << out.error().display();

  auto calls = standins.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-NoLogo", "-NonInteractive", "-NoProfile",
                                      "-ExecutionPolicy", "Bypass", "-Command", "-"}));
  // The script, then exactly one line feed; standard input is then closed.
  EXPECT_EQ(calls[0].stdin_bytes, "Get-Date\r\nWrite-Output \"two\"\n");
  EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(cwd.path()).string());
  EXPECT_EQ(calls[0].env["KIV_STANDIN_PROBE"], "inherited value");
}

TEST_F(RunScriptTest, EmptyScriptSendsOneLineFeed) {
  // Even an empty script is followed by the single line feed, and a run with no output and exit 0
  // yields no stdout and no stderr.
  auto out = run("");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out, (Output{0, {}, {}}));
  EXPECT_EQ(standins.calls(kPowerShellProgram).at(0).stdin_bytes, "\n");
}

TEST_F(RunScriptTest, ScriptTextIsSentAsUtf8) {
  auto out =
      run("Write-Output 'Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x82\xAC'");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(standins.calls(kPowerShellProgram).at(0).stdin_bytes,
            "Write-Output 'Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC'\n");
}

TEST_F(RunScriptTest, ScriptThatIsNotTextIsRefusedBeforeAnythingStarts) {
  auto out = run("Write-Output \xFF");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "string_to_multi_byte invalid UTF-8 sequence at byte 13");
  EXPECT_TRUE(standins.calls(kPowerShellProgram).empty());
}

TEST_F(RunScriptTest, OutputsAndExitCodes) {
  struct Case {
    const char* name;
    StandinAnswer answer;
    Output expected;
  };
  // These go through run_script, so the exit-code rule is already applied: exit 0 with stderr
  // comes back with no exit code.
  const Case cases[] = {
      {"hello, line ending kept", {.stdout_bytes = "hello\r\n"}, {0, "hello\r\n", {}}},
      {"exit 3 without stderr", {.exit_code = 3}, {3, {}, {}}},
      {"exit 0 after writing stderr",
       {.stdout_bytes = "x", .stderr_bytes = "careful\n"},
       {{}, "x", "careful\n"}},
      {"stderr and exit 5", {.stderr_bytes = "failed\n", .exit_code = 5}, {5, {}, "failed\n"}},
      {"invalid UTF-8 decoded",
       {.stdout_bytes = "M\xFC"
                        "nchen\r\n"},
       {0,
        "M\xC3\xBC"
        "nchen\r\n",
        {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins.answer(kPowerShellProgram, c.answer);
    auto out = run("Get-Thing");
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(*out, c.expected);
  }
}

TEST_F(RunScriptTest, TraceLinesTellSuccessFromFailure) {
  quarn::testing::CaptureLogger logs;
  standins.answer(kPowerShellProgram, {.stdout_bytes = "ok\r\n"});
  ASSERT_TRUE(run("Get-Ok").ok());
  standins.answer(kPowerShellProgram, {.stderr_bytes = "bad", .exit_code = 2});
  // A non-zero exit is still an ok() result; failure shows only in the trace line, which prints
  // stderr instead of stdout and starts with FAILED.
  ASSERT_TRUE(run("Get-Bad").ok());
  EXPECT_TRUE(
      logs.contains(logger::Level::Trace, "PowerShell script: Get-Ok Output Some(\"ok\\r\\n\")"));
  EXPECT_TRUE(logs.contains(logger::Level::Trace,
                            "FAILED PowerShell script: Get-Bad Output: Some(\"bad\")"));
  // Every captured record, from both runs, must come from the runner's own log target.
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "quarn::shell::powershell");
}

TEST(RunScriptStartTest, PowerShellMissingFromPathIsAnError) {
  quarn::testing::TempDir empty;
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  auto out = run("Get-Date");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "powershell.exe: No such file or directory (2)");
}

TEST_F(RunScriptTest, BothOutputsAreDrainedTogetherWhileTheScriptIsWritten) {
  // The stand-in writes 1 MiB of standard output before it reads its 1 MiB of input, and then
  // 1 MiB of standard error: a runner that fed the script before reading, or read one stream
  // after the other, would stall with the child.
  std::string big_out(1 << 20, 'o');
  std::string big_err;
  // Numbered lines make lost or reordered stderr data change the compared text.
  while (big_err.size() < (1u << 20))
    big_err += "error line " + std::to_string(big_err.size()) + "\n";
  standins.answer(kPowerShellProgram,
                  {.stdout_bytes = big_out, .stderr_bytes = big_err, .stdout_first = true});
  std::string script(1 << 20, '#');

  core::Runtime runtime(2);
  // Races the run against 60 s; index 1 means the timer won, reported as nullopt so the test can
  // say the run stalled.
  auto race = [](std::string s) -> core::Task<std::optional<core::Result<Output>>> {
    auto op = run_script(std::move(s)) || core::sleep(60s);
    auto result = co_await std::move(op);
    if (result.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
  };
  auto out = runtime.block_on(race(script));
  ASSERT_TRUE(out.has_value()) << "the run stalled";
  ASSERT_TRUE(out->ok()) << out->error().display();
  EXPECT_EQ((*out)->stdout_text, big_out);
  EXPECT_EQ((*out)->stderr_text, big_err);
  EXPECT_EQ(standins.calls(kPowerShellProgram).at(0).stdin_bytes, script + "\n");
}

TEST_F(RunScriptTest, RunsProceedSideBySide) {
  for (int i = 0; i < 4; ++i) {
    // Answers are keyed by script text, each delayed 1 s, so every run gets its own reply.
    standins.answer_when(kPowerShellProgram, "run-" + std::to_string(i),
                         {.stdout_bytes = "answer " + std::to_string(i), .delay_seconds = 1.0});
  }
  core::Runtime runtime(2);
  auto all = []() -> core::Task<std::vector<std::string>> {
    auto op =
        run_script("run-0") && run_script("run-1") && run_script("run-2") && run_script("run-3");
    auto [a, b, c, d] = co_await std::move(op);
    std::vector<std::string> out;
    for (auto* r : {&a, &b, &c, &d})
      out.push_back(r->ok() ? (*r)->stdout_text.value_or("") : "error");
    co_return out;
  };
  auto started = std::chrono::steady_clock::now();
  auto outs = runtime.block_on(all());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outs, (std::vector<std::string>{"answer 0", "answer 1", "answer 2", "answer 3"}));
  // One after the other they would take at least 4 s.
  EXPECT_LT(took, 3s) << "the runs waited for each other";
}

// Races a run against a short timer; true when the timer won.
core::Task<bool> run_loses_race(std::string script) {
  // Index 1 means the 300 ms timer finished first and the run was cancelled.
  auto op = run_script(std::move(script)) || core::sleep(300ms);
  auto result = co_await std::move(op);
  co_return result.index() == 1;
}

TEST_F(RunScriptTest, LosingARaceKillsPowerShellAndWhatRunsInItsGroup) {
  standins.answer(kPowerShellProgram, {.delay_seconds = 30, .child = true, .detached = true});
  core::Runtime runtime(2);
  ASSERT_TRUE(runtime.block_on(run_loses_race("Start-Sleep 30")));

  auto calls = standins.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  ASSERT_GT(call.pid, 0);
  // powershell.exe is gone and reaped (not even a zombie) by the time the race is over.
  EXPECT_FALSE(quarn::testing::process_exists(call.pid));
  EXPECT_FALSE(call.done);
  // What ran in its process group went with it.
  ASSERT_TRUE(call.child_pid.has_value());
  // Polled, because the group member may take a moment to die after the signal.
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_alive(*call.child_pid); }));
  // A process started into a session of its own (as Start-Process does) keeps running.
  ASSERT_TRUE(call.detached_pid.has_value());
  EXPECT_TRUE(quarn::testing::process_alive(*call.detached_pid));
  ::kill(*call.detached_pid, SIGKILL);
}

TEST_F(RunScriptTest, DestroyingAnUnfinishedRunKillsPowerShell) {
  standins.answer(kPowerShellProgram, {.delay_seconds = 30});
  int pid = 0;
  {
    // The inner scope makes the runtime's destruction, and with it the abandoned task's, happen
    // before the final check.
    core::Runtime runtime(1);
    // Started on the runtime and never awaited to its end: dropping the runtime destroys it.
    core::spawn(runtime.executor(), "abandoned", [](std::string s) -> core::Task<void> {
      (void)co_await run_script(std::move(s));
    }("Start-Sleep 30"));
    ASSERT_TRUE(quarn::testing::wait_until([&] {
      auto calls = standins.calls(kPowerShellProgram);
      if (calls.empty() || calls[0].pid == 0) return false;
      pid = calls[0].pid;
      return true;
    }));
  }
  EXPECT_FALSE(quarn::testing::process_exists(pid));
}

}  // namespace
}  // namespace quarn::system::shell
