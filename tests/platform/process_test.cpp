#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sstream>

#include "platform/process_linux.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/core/test_user.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::wait_until;

ProcessResult run(ProcessSpec spec) {
  core::Runtime runtime(2);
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

core::Task<bool> loses_race(ProcessSpec spec, std::chrono::milliseconds limit) {
  auto op = run_process(std::move(spec)) || core::sleep(limit);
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
  // After the drop the child writes more than a pipe holds: a child left running must neither
  // block on its full output nor die writing to a closed one.
  const std::string script =
      "echo $$ > \"$1.pid\"; sleep 0.6; i=0; while [ $i -lt 20000 ]; do echo line-$i; "
      "i=$((i+1)); done; echo finished > \"$1.done\"";
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "kill on drop" : "left running");
    const std::string base = (dir / (kill ? "killed" : "kept")).string();
    ProcessSpec spec = shell(script, {base});
    spec.kill_on_drop = kill;
    core::Runtime runtime(2);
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

TEST(OutputTailTest, KeepsTheLastBytesWhateverThePiecesAndCountsTheRest) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"under the limit", 10, {"abc", "de"}},
      {"exactly the limit", 5, {"ab", "cde"}},
      {"one byte over", 5, {"abcdef"}},
      {"a piece longer than the limit", 4, {"ab", "0123456789", "x"}},
      {"wrapping round several times", 7, {"abc", "defg", "hij", "klmnopq", "r", "stuvw", "xy"}},
      {"nothing kept", 0, {"abc", "def"}},
      {"unbounded", kWholeOutput, {"abc", std::string(100000, 'z'), "end"}},
      {"no output", 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputTail tail(c.limit);
    std::string all;
    for (const auto& p : c.pieces) {
      tail.append(p);
      all += p;
    }
    const std::size_t kept = std::min(c.limit, all.size());
    EXPECT_EQ(tail.dropped(), all.size() - kept);
    EXPECT_EQ(tail.take(), all.substr(all.size() - kept));
    EXPECT_EQ(tail.take(), "");
  }
}

TEST(RunProcessTest, BoundedOutputsKeepTheirEndsWhileTheChildWritesOnUnhindered) {
  // 8 MiB on each output, numbered lines, through pipes of 64 KiB: the child must be read to
  // its end although the run keeps a sliver of each.
  const std::string script =
      "seq 1 2000000 | head -c 8388608; echo out-end; "
      "seq 1 2000000 | head -c 8388608 >&2; echo err-end >&2; exit 7";
  ProcessSpec spec = shell(script);
  spec.stdout_limit = 1000;
  spec.stderr_limit = 64 << 10;
  auto out = run(std::move(spec));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 7u);
  ASSERT_EQ(out->stdout_bytes.size(), 1000u);
  EXPECT_EQ(out->stdout_bytes.substr(out->stdout_bytes.size() - 8), "out-end\n");
  EXPECT_EQ(out->stdout_dropped, 8388608u + 8 - 1000);
  ASSERT_EQ(out->stderr_bytes.size(), 64u << 10);
  EXPECT_EQ(out->stderr_bytes.substr(out->stderr_bytes.size() - 8), "err-end\n");
  EXPECT_EQ(out->stderr_dropped, 8388608u + 8 - (64 << 10));
  // What was kept is the output's own end, not pieces of reads put together out of order.
  auto whole = run(shell("seq 1 2000000 | head -c 8388608; echo out-end"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->stdout_dropped, 0u);
  EXPECT_EQ(whole->stdout_bytes.substr(whole->stdout_bytes.size() - 1000), out->stdout_bytes);
}

TEST(RunProcessTest, GivingUpLeavesTheChildRunningAndItsLaterOutputDrained) {
  TempDir dir;
  const std::string base = (dir / "child").string();
  // Keeps writing after the limit: neither a full pipe nor a closed one may stop it.
  const std::string script =
      "echo $$ > \"$1.pid\"; echo early; i=0; while [ $i -lt 20 ]; do "
      "seq 1 2000; seq 1 2000 >&2; sleep 0.02; i=$((i+1)); done; echo finished > \"$1.done\"";
  ProcessSpec spec = shell(script, {base});
  spec.give_up_after = 300ms;
  spec.kill_on_drop = true;  // giving up leaves the child all the same
  auto out = run(std::move(spec));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_TRUE(out->still_running);
  EXPECT_EQ(out->stdout_bytes.rfind("early\n", 0), 0u) << out->stdout_bytes.substr(0, 100);
  const int pid = read_pid(base + ".pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(base + ".done"); }, 30s));
  // Reaped in the background once it ended.
  EXPECT_TRUE(wait_until([&] { return !quarn::testing::process_exists(pid); }));

  // A child that ended while something it started still holds its outputs gives its own code.
  ProcessSpec ended = shell("(sleep 2; echo late) & echo gone; exit 5");
  ended.give_up_after = 500ms;
  auto gone = run(std::move(ended));
  ASSERT_TRUE(gone.ok()) << gone.error().display();
  EXPECT_FALSE(gone->still_running);
  EXPECT_EQ(gone->exit_code, 5u);
  EXPECT_EQ(gone->stdout_bytes, "gone\n");
}

TEST(SplitCommandLineTest, StandardRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {R"("C:\Program Files\p.exe" x)", {R"(C:\Program Files\p.exe)", "x"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\b a\"b)", {"p", R"(a\\b)", R"(a"b)"}},
      {R"(p a\\\\"b c" d)", {"p", R"(a\\b c)", "d"}},
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
      {"p  \t a   ", {"p", "a"}},
      {R"(p "")", {"p", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.args);
  }
}

// A command line given whole reaches the program as the arguments a Windows program reads from
// it; the program is found on PATH.
TEST(RunProcessTest, WholeCommandLineArrivesAsItsArguments) {
  ProcessSpec spec;
  spec.command_line = R"(sh -c "printf '%s|' \"$@\"" sh "a b" c\"d e\\f "" g)";
  auto out = run(std::move(spec));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 0u) << out->stderr_bytes;
  EXPECT_EQ(out->stdout_bytes, R"(a b|c"d|e\\f||g|)");

  ProcessSpec absent;
  absent.command_line = "quarn-no-such-program-anywhere -x";
  auto failed = run(std::move(absent));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "No such file or directory (2)");
  EXPECT_EQ(failed.error().stage(), ProcessError::Stage::Start);
}

// Descriptors the test holds open without close-on-exec, as a library may open them: a
// connected socket pair and a file moved far above the usual numbers.
class OpenWithoutCloseOnExec {
 public:
  OpenWithoutCloseOnExec() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_) != 0) sockets_[0] = sockets_[1] = -1;
    const int file = ::open("/dev/null", O_RDONLY);
    if (file >= 0) {
      high_ = ::fcntl(file, F_DUPFD, 900);
      ::close(file);
    }
  }
  ~OpenWithoutCloseOnExec() {
    for (int fd : {sockets_[0], sockets_[1], high_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OpenWithoutCloseOnExec(const OpenWithoutCloseOnExec&) = delete;
  OpenWithoutCloseOnExec& operator=(const OpenWithoutCloseOnExec&) = delete;

  bool ok() const {
    for (int fd : {sockets_[0], sockets_[1], high_}) {
      if (fd < 0 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) return false;
    }
    return true;
  }

 private:
  int sockets_[2] = {-1, -1};
  int high_ = -1;
};

// The descriptors the shell that `spec` starts holds, one number a line: the standard streams
// alone ("0\n1\n2\n") when nothing else of the agent's passed to it.
std::string descriptors_of_child(ProcessSpec spec) {
  auto out = run(std::move(spec));
  if (!out.ok()) return "run failed: " + out.error().display();
  return out->stdout_bytes + out->stderr_bytes;
}

// What the agent holds open (its backend connections among them) never reaches a child, on
// either way of starting it: one that outlives the agent would keep them open.
TEST(RunProcessTest, AChildAsTheAgentGetsOnlyItsStandardStreams) {
  OpenWithoutCloseOnExec held;
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(descriptors_of_child(shell("ls /proc/$$/fd")), "0\n1\n2\n");
  ProcessSpec fed = shell("ls /proc/$$/fd");
  fed.stdin_bytes = "input";
  fed.new_session = true;
  EXPECT_EQ(descriptors_of_child(std::move(fed)), "0\n1\n2\n");
}

TEST(RunProcessTest, AChildAsAnotherUserGetsOnlyItsStandardStreams) {
  if (::geteuid() != 0) GTEST_SKIP() << "a child of another identity needs root";
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "could not create a test user";
  OpenWithoutCloseOnExec held;
  ASSERT_TRUE(held.ok());
  ProcessSpec spec = shell("ls /proc/$$/fd");
  spec.identity =
      posix_identity(user.uid(), user.gid(), {user.gid()}, {"PATH=/usr/bin:/bin", "HOME=/"});
  EXPECT_EQ(descriptors_of_child(std::move(spec)), "0\n1\n2\n");
}

TEST(RunProcessTest, IdentityEnvironmentAndSessionOfTheChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "a child of another identity needs root";
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "could not create a test user";
  const passwd* pw = ::getpwnam(user.name().c_str());
  const group* extra = ::getgrnam(user.group().c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(extra, nullptr);

  ProcessSpec spec = shell(
      "id -u; id -g; id -G; printf '%s|' \"${HOME-unset}\" \"${ONLY-unset}\" "
      "\"${KIV_STANDIN_DIR-unset}\" \"${USER-unset}\"; echo; "
      "echo $$; cut -d' ' -f6 /proc/$$/stat");
  spec.identity = posix_identity(pw->pw_uid, pw->pw_gid, {pw->pw_gid, extra->gr_gid},
                                 {"HOME=/nowhere", "ONLY=this", "PATH=/usr/bin:/bin"});
  spec.new_session = true;
  quarn::testing::ScopedEnv agent_only("KIV_STANDIN_DIR", "/agent/only");
  auto out = run(std::move(spec));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 0u) << out->stderr_bytes;
  std::istringstream lines(out->stdout_bytes);
  std::string uid, gid, groups, env, pid, session;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  std::getline(lines, env);
  std::getline(lines, pid);
  std::getline(lines, session);
  EXPECT_EQ(uid, std::to_string(pw->pw_uid));
  EXPECT_EQ(gid, std::to_string(pw->pw_gid));
  EXPECT_EQ(groups, std::to_string(pw->pw_gid) + " " + std::to_string(extra->gr_gid));
  // Only the environment given: nothing of the agent's.
  EXPECT_EQ(env, "/nowhere|this|unset|unset|");
  // The child leads a session of its own.
  EXPECT_EQ(session, pid);

  // Refusals come from the child before its program runs, and are start failures.
  TempDir closed;
  quarn::testing::write_file(closed / "tool", "#!/bin/sh\necho ran\n");
  ::chmod((closed / "tool").c_str(), 0700);
  struct Case {
    std::string program;
    const char* text;
  };
  const Case cases[] = {
      {(closed / "tool").string(), "Permission denied (13)"},
      {"quarn-no-such-program-anywhere", "No such file or directory (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec refused{c.program, {}, std::nullopt, true};
    refused.identity = posix_identity(pw->pw_uid, pw->pw_gid, {pw->pw_gid}, {});
    auto failed = run(std::move(refused));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), c.text);
    EXPECT_EQ(failed.error().stage(), ProcessError::Stage::Start);
  }
}

}  // namespace
}  // namespace quarn::platform
