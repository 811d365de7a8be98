// Tests of the child-process helpers that the integration tests start the agent with: the
// environment the child gets, captured output, exit codes, signals, and that nothing the child
// started outlives it.

#include "support/core/agent_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "support/core/standins.h"
#include "support/core/temp_dir.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// An "agent" that is a shell script, so the tests see exactly what the child was given.
AgentProcess start_script(const TempDir& data, const std::string& script,
                          AgentProcess::Options options = {}) {
  // The script runs as "/bin/sh -c script", so these args replace the agent's own; a data folder
  // is required, since a missing one throws.
  options.binary = "/bin/sh";
  options.args = {"-c", script};
  options.data_dir = data.path();
  return AgentProcess(std::move(options));
}

TEST(AgentProcessTest, ChildGetsTheDataFolderCertificatesPathAndNoProxy) {
  TempDir data, tools;
  // Set in the test process for this scope only; the checks below show the child does not inherit
  // https_proxy or this KIV_ variable, while entries in options.env do reach it.
  ScopedEnv proxy("https_proxy", "http://proxy.invalid:3128");
  ScopedEnv kiv("KIV_SOMETHING", "leak");
  AgentProcess::Options options;
  options.ssl_cert_file = "/tmp/ca.pem";
  options.path_prefix = {tools.path()};
  options.env = {{"EXTRA", "1"}, {"KIV_CRASH_REPORT_URL", "http://127.0.0.1:9/"}};
  // "${VAR-unset}" prints "unset" only when the variable is absent, which tells a removed variable
  // from an empty one.
  auto agent = start_script(
      data,
      "echo \"data=$KIV_DATA_DIR\"; echo \"cert=$SSL_CERT_FILE\"; echo \"path=$PATH\"; "
      "echo \"proxy=${https_proxy-unset}\"; echo \"kiv=${KIV_SOMETHING-unset}\"; "
      "echo \"extra=$EXTRA\"; echo \"crash=$KIV_CRASH_REPORT_URL\"; echo "
      "\"log=$KIV_EVENT_LOG_SOCKET\"; "
      "echo oops >&2",
      options);
  ASSERT_EQ(agent.wait_for_exit(10s), 0);
  std::string out = agent.stdout_text();
  EXPECT_NE(out.find("data=" + data.path().string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cert=/tmp/ca.pem\n"), std::string::npos) << out;
  // Entries of path_prefix come first in PATH, followed by a colon and the rest.
  EXPECT_NE(out.find("path=" + tools.path().string() + ":"), std::string::npos) << out;
  EXPECT_NE(out.find("proxy=unset\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kiv=unset\n"), std::string::npos) << out;
  EXPECT_NE(out.find("extra=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("crash=http://127.0.0.1:9/\n"), std::string::npos) << out;
  // The helper sets KIV_EVENT_LOG_SOCKET itself, to a path ending in no-event-log.sock, though the
  // test asked for none.
  EXPECT_NE(out.find("no-event-log.sock\n"), std::string::npos) << out;
  EXPECT_EQ(agent.stderr_text(), "oops\n");
}

TEST(AgentProcessTest, ExitCodesSignalsAndWaitingForOutput) {
  TempDir data;
  // wait_for_exit gives the exit code, or an empty optional when the timeout passes first.
  auto failing = start_script(data, "exit 3");
  EXPECT_EQ(failing.wait_for_exit(10s), 3);

  // A child that reports readiness, then waits for a signal.
  auto waiting = start_script(data,
                              "trap 'echo got-term; exit 7' TERM; echo ready >&2; "
                              "while :; do sleep 0.05; done");
  // The marker is written to stderr, so wait_for_output must look at stderr as well as stdout.
  ASSERT_TRUE(waiting.wait_for_output("ready", 10s));
  EXPECT_FALSE(waiting.wait_for_output("never printed", 100ms));
  EXPECT_FALSE(waiting.wait_for_exit(50ms).has_value());
  waiting.send_signal(SIGTERM);
  // SIGTERM runs the trap, so the script's own exit code 7 is what gets reported.
  EXPECT_EQ(waiting.wait_for_exit(10s), 7);
  EXPECT_NE(waiting.stdout_text().find("got-term"), std::string::npos);

  auto killed = start_script(data, "while :; do sleep 0.05; done");
  killed.send_signal(SIGKILL);
  // A child ended by a signal is reported as 128 plus its number, as a shell reports it: 128 + 9 =
  // 137 for SIGKILL.
  EXPECT_EQ(killed.wait_for_exit(10s), 128 + SIGKILL);
}

TEST(AgentProcessTest, DestructionEndsTheChildAndWhatItStarted) {
  TempDir data;
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    // "$!" is the pid of the background sleep, and wait keeps the shell alive, so only the
    // destructor can end both.
    auto agent = start_script(data, "sleep 300 & echo \"bg=$!\"; wait");
    ASSERT_TRUE(agent.wait_for_output("bg=", 10s));
    child = agent.pid();
    std::string out = agent.stdout_text();
    // std::stoi reads the digits after "bg=" and stops at the newline.
    grandchild = std::stoi(out.substr(out.find("bg=") + 3));
  }
  // The child is reaped by the destructor; the grandchild was killed with the group.
  wait_until([&] { return !process_alive(grandchild); }, 2s);
  // wait_until allows the group kill up to two seconds before the check.
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_FALSE(process_alive(child));
}

TEST(AgentProcessTest, MissingProgramIsReported) {
  ChildProcess::Options options;
  options.argv = {"/nonexistent/kiv-lumo-agent"};
  // A program that cannot be started throws std::runtime_error from the constructor rather than
  // yielding a child that exits.
  EXPECT_THROW(ChildProcess{options}, std::runtime_error);
  EXPECT_THROW(AgentProcess(AgentProcess::Options{}), std::runtime_error);  // no data folder
}

// With no binary set, the real agent binary is started.
TEST(AgentProcessTest, RealAgentAnswersVersion) {
  TempDir data;
  AgentProcess::Options options;
  options.args = {"--version"};
  options.data_dir = data.path();
  AgentProcess agent(std::move(options));
  ASSERT_EQ(agent.wait_for_exit(30s), 0) << agent.stderr_text();
  EXPECT_NE(agent.stdout_text().find("5.11.9"), std::string::npos) << agent.stdout_text();
}

}  // namespace
}  // namespace quarn::testing
