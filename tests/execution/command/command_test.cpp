// Commands under a time limit, with the real process runner and the powershell.exe stand-in:
// what a finished run, a failed start and the time limit turn into, and that a dropped run
// leaves neither a result nor a process behind.

#include "execution/command/command.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <variant>

#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "system/shell/powershell.h"

namespace quarn::execution::command {
namespace {

using namespace std::chrono_literals;
using quarn::testing::kPowerShellProgram;
using quarn::testing::StandinAnswer;
using quarn::testing::Standins;

model::Command script(std::string text) {
  return model::Command{model::DefaultShell{std::move(text)}};
}

const model::results::CommandResult& only_command_result(const ResultList& list) {
  EXPECT_EQ(list.size(), 1u);
  return std::get<model::results::CommandResult>(list.at(0).value());
}

TEST(TimeoutTextTest, LimitInItsNaturalUnit) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  };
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
  RunResult run(const std::string& text, std::chrono::nanoseconds limit = kCommandTimeLimit) {
    return runtime_.block_on(run_with_timeout("task-1", script(text), limit));
  }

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
    EXPECT_EQ(cr.idempotency_key.size(), 36u);
  }
  // The script reached PowerShell on standard input, with the fixed arguments.
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().stdin_bytes.rfind("Get-Thing -Name 'x'", 0), 0u);
  EXPECT_EQ(calls.back().args, system::shell::arguments());
}

TEST_F(CommandRunTest, RunPastTheLimitIsKilledAndReportsTheTimeout) {
  standins_.answer(kPowerShellProgram, {.stdout_bytes = "partial", .delay_seconds = 30});
  const auto before = std::chrono::steady_clock::now();
  RunResult r = run("Start-Sleep 30", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(r.ok());
  const model::results::CommandResult& cr = only_command_result(r.error());
  EXPECT_EQ(cr.id, "task-1");
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.error, std::optional<std::string>("Timeout: took longer than 300ms"));
  EXPECT_EQ(cr.status_code, std::nullopt);

  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GT(calls[0].pid, 0);
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_alive(calls[0].pid); }));
  EXPECT_FALSE(standins_.calls(kPowerShellProgram)[0].done);
}

TEST_F(CommandRunTest, ZeroLimitEndsAtOnce) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  const auto before = std::chrono::steady_clock::now();
  RunResult r = run("Start-Sleep 30", 0ns);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(only_command_result(r.error()).error,
            std::optional<std::string>("Timeout: took longer than 0ns"));
  for (const auto& call : standins_.calls(kPowerShellProgram)) {
    EXPECT_TRUE(
        quarn::testing::wait_until([&] { return !quarn::testing::process_alive(call.pid); }));
  }
}

TEST_F(CommandRunTest, MissingPowershellIsAFailureWithTheSystemMessage) {
  quarn::testing::TempDir empty;
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  RunResult r = run("dir");
  ASSERT_FALSE(r.ok());
  const model::results::CommandResult& cr = only_command_result(r.error());
  ASSERT_TRUE(cr.error.has_value());
  EXPECT_EQ(cr.error->rfind("Powershell call failed: ", 0), 0u) << *cr.error;
  EXPECT_GT(cr.error->size(), std::string("Powershell call failed: ").size());
  EXPECT_EQ(cr.result, std::nullopt);
  EXPECT_EQ(cr.status_code, std::nullopt);
}

// A run dropped from outside (a cancelled task) ends without a result and kills powershell.exe,
// where the process runner alone would answer "Powershell call failed".
TEST_F(CommandRunTest, DroppedRunGivesNoResultAndKillsThePowershell) {
  standins_.answer(kPowerShellProgram, {.delay_seconds = 30});
  bool got_result = false;
  auto outer = [](bool* got) -> core::Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    auto inner = [](bool* g) -> core::Task<void> {
      (void)co_await run_with_timeout("task-1", script("Start-Sleep 30"), 60s);
      *g = true;
    };
    using namespace boost::asio::experimental::awaitable_operators;
    auto run = inner(got);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    auto raced = co_await (std::move(run) || std::move(wait));
    EXPECT_EQ(raced.index(), 1u);
  };
  runtime_.block_on(outer(&got_result));
  EXPECT_FALSE(got_result);
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GT(calls[0].pid, 0);
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_alive(calls[0].pid); }));
}

}  // namespace
}  // namespace quarn::execution::command
