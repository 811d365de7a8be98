#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/standins.h"
#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::wait_until;

Result<ProcessOutput> run(ProcessSpec spec) {
  rt::Runtime runtime(2);
  return runtime.block_on(run_process(std::move(spec)));
}

ProcessSpec shell(const std::string& script, std::vector<std::string> extra = {}) {
  ProcessSpec spec{"sh", {"-c", script, "sh"}, std::nullopt, true};
  for (auto& e : extra) spec.args.push_back(std::move(e));
  return spec;
}

TEST(RunProcessTest, ExitStatusOfTheChild) {
  struct Case {
    const char* script;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      // Ended by a signal: 128 + N, never mistaken for success.
      {"kill -9 $$", 137},
      {"kill -15 $$", 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(shell(c.script));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->exit_code, c.code);
  }
}

TEST(RunProcessTest, ArgumentsTravelAsTheyAreWithoutAShell) {
  auto out = run({"printf", {"%s|", "a b", "", "'q' \"d\" $HOME ;x", "*"}, std::nullopt, true});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->stdout_bytes, "a b||'q' \"d\" $HOME ;x|*|");
  EXPECT_EQ(out->stderr_bytes, "");
}

TEST(RunProcessTest, StandardInputIsFedOrEmpty) {
  auto fed = run({"cat", {}, std::string("line 1\nline 2\0end", 17), true});
  ASSERT_TRUE(fed.ok());
  EXPECT_EQ(fed->stdout_bytes, std::string("line 1\nline 2\0end", 17));
  // Without input the child reads end-of-file at once instead of waiting for a terminal.
  auto empty = run({"cat", {}, std::nullopt, true});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->stdout_bytes, "");
}

TEST(RunProcessTest, StartFailuresCarryTheSystemError) {
  TempDir dir;
  quarn::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    std::string program;
    const char* text;
  };
  const Case cases[] = {
      {"quarn-no-such-program-anywhere", "No such file or directory (2)"},
      {(dir / "missing").string(), "No such file or directory (2)"},
      {(dir / "not-executable").string(), "Permission denied (13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto out = run({c.program, {}, std::nullopt, true});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), c.text);
  }
}

TEST(RunProcessTest, InputTheChildNeverReadsIsAWriteErrorNotTheAgentsEnd) {
  // 4 MiB cannot fit in the pipe; the child exits without reading, so the write fails with
  // EPIPE (SIGPIPE must not end the agent).
  auto out = run({"true", {}, std::string(4 << 20, 'x'), true});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "Broken pipe (32)");
}

rt::Task<bool> loses_race(ProcessSpec spec, std::chrono::milliseconds limit) {
  auto op = run_process(std::move(spec)) || rt::sleep(limit);
  auto result = co_await std::move(op);
  co_return result.index() == 1;
}

int read_pid(const std::filesystem::path& p) {
  int pid = 0;
  wait_until([&] {
    std::string s = read_file(p);
    pid = s.empty() ? 0 : std::stoi(s);
    return pid > 0;
  });
  return pid;
}

TEST(RunProcessTest, DroppedRunKillsTheChildOnlyWhenAsked) {
  TempDir dir;
  const std::string script = "echo $$ > \"$1.pid\"; sleep 0.6; echo finished > \"$1.done\"";
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill on drop" : "left running");
    const std::string base = (dir / (kill ? "killed" : "kept")).string();
    ProcessSpec spec = shell(script, {base});
    spec.kill_on_drop = kill;
    rt::Runtime runtime(2);
    ASSERT_TRUE(runtime.block_on(loses_race(std::move(spec), 150ms)));
    int pid = read_pid(base + ".pid");
    ASSERT_GT(pid, 0);
    if (kill) {
      // Gone and reaped when the race is over.
      EXPECT_FALSE(quarn::testing::process_exists(pid));
      std::this_thread::sleep_for(700ms);
      EXPECT_FALSE(std::filesystem::exists(base + ".done"));
    } else {
      EXPECT_TRUE(quarn::testing::process_alive(pid));
      // It finishes its work, and is reaped in the background: no zombie stays behind.
      EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(base + ".done"); }));
      EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_exists(pid); }));
    }
  }
}

}  // namespace
}  // namespace quarn::platform
