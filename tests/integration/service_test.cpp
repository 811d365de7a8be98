// The agent binary in service mode under a service manager played by the test: a notify socket
// (NOTIFY_SOCKET) receives its status reports, signals are its controls.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/core/agent_process.h"
#include "support/core/notify_socket.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::NotifySocket;
using quarn::testing::TempDir;
using quarn::testing::TestBackend;

class ServiceTest : public ::testing::Test {
 protected:
  AgentProcess start() {
    auto options = setup_.options({"--service"});
    options.env["NOTIFY_SOCKET"] = notify_.path();
    return AgentProcess(std::move(options));
  }
  std::string log() const { return quarn::testing::read_file(setup_.log_file()); }

  TestBackend backend_;
  AgentSetup setup_{backend_};
  NotifySocket notify_;
};

TEST_F(ServiceTest, ReportsRunningRunsTheAgentAndStopsOnSigterm) {
  setup_.mark_registered();
  setup_.set("log_level", "TRACE");
  fs::create_directories(setup_.data_dir() / "Downloads");
  ::chmod(setup_.data_dir().c_str(), 0755);
  AgentProcess agent = start();
  EXPECT_EQ(notify_.next(30s), "READY=1\nSTATUS=Running\n") << agent.stderr_text();
  // The agent started: the store and logger, the manifest, the registration test, the jobs.
  EXPECT_TRUE(quarn::testing::wait_for_file_text(setup_.log_file(),
                                                 "Spawning background downloader #2", 60s))
      << log();
  EXPECT_NE(log().find("Polling manifest from "), std::string::npos);
  EXPECT_NE(log().find("[DEBUG] -> Device is already registered."), std::string::npos);
  // The data folder was locked down; its Downloads folder stays traversable.
  struct stat st {};
  ASSERT_EQ(::stat(setup_.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((setup_.data_dir() / "Downloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 01u);

  agent.send_signal(SIGHUP);
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_.log_file(), "[INFO] -> Service received a control event: ParamChange", 10s));

  agent.send_signal(SIGTERM);
  EXPECT_EQ(notify_.next(30s), "STOPPING=1\nSTATUS=Stopped\n");
  EXPECT_EQ(agent.wait_for_exit(30s), 0) << agent.stderr_text();
  const std::string text = log();
  const auto stopped = text.find("[INFO] -> Service was stopped");
  const auto complete = text.find("[INFO] -> Service shutdown complete");
  ASSERT_NE(stopped, std::string::npos) << text;
  ASSERT_NE(complete, std::string::npos) << text;
  EXPECT_LT(stopped, complete);
  EXPECT_FALSE(notify_.next(100ms));
}

TEST_F(ServiceTest, StopsAtOnceWhileTheAgentIsStillRegistering) {
  setup_.write_token("tok-service");
  backend_.set_default("register", {{"status", 503}, {"body", "later"}});
  AgentProcess agent = start();
  EXPECT_EQ(notify_.next(30s), "READY=1\nSTATUS=Running\n");
  // The agent job waits to register again; the service stops without waiting for it.
  ASSERT_TRUE(quarn::testing::wait_for_file_text(setup_.log_file(),
                                                 "Device registration failed, reattempt in ", 60s))
      << log();
  agent.send_signal(SIGTERM);
  EXPECT_EQ(notify_.next(30s), "STOPPING=1\nSTATUS=Stopped\n");
  EXPECT_EQ(agent.wait_for_exit(30s), 0) << agent.stderr_text();
  EXPECT_EQ(backend_.requests("register").size(), 1u);
}

TEST_F(ServiceTest, FatalErrorInTheAgentJobLeavesTheServiceRunning) {
  // Not registered and no token file: the agent job ends; the service still stops normally.
  AgentProcess agent = start();
  EXPECT_EQ(notify_.next(30s), "READY=1\nSTATUS=Running\n");
  ASSERT_TRUE(agent.wait_for_output("Unable to read required token file", 60s));
  EXPECT_TRUE(agent.running());
  agent.send_signal(SIGTERM);
  EXPECT_EQ(notify_.next(30s), "STOPPING=1\nSTATUS=Stopped\n");
  EXPECT_EQ(agent.wait_for_exit(30s), 0) << agent.stderr_text();
}

// An agent already runs on the data folder (started in a console): the service's agent job stops
// before the store with the instance check's text, as any fatal start of that job does, and the
// service itself runs on until it is stopped.
TEST_F(ServiceTest, BesideAnAgentOnItsDataFolderTheServicesAgentJobEnds) {
  setup_.mark_registered();
  AgentProcess console(setup_.options());
  ASSERT_TRUE(quarn::testing::wait_for_file_text(setup_.log_file(), "Waiting for Ctrl-C...", 60s))
      << console.stderr_text();

  AgentProcess service = start();
  EXPECT_EQ(notify_.next(30s), "READY=1\nSTATUS=Running\n") << service.stderr_text();
  ASSERT_TRUE(service.wait_for_output(
      "There's currently another instance of the KIV Lumo Agent running", 60s))
      << service.stderr_text();
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(console.running());
  EXPECT_EQ(backend_.requests("manifest").size(), 1u);

  service.send_signal(SIGTERM);
  EXPECT_EQ(notify_.next(30s), "STOPPING=1\nSTATUS=Stopped\n");
  EXPECT_EQ(service.wait_for_exit(30s), 0) << service.stderr_text();
  console.send_signal(SIGINT);
  EXPECT_EQ(console.wait_for_exit(30s), 0) << console.stderr_text();
}

TEST_F(ServiceTest, WithoutAServiceManagerTheStartIsFatal) {
  auto options = setup_.options({"--service"});
  options.env["NOTIFY_SOCKET"] = "";
  AgentProcess agent(std::move(options));
  EXPECT_EQ(agent.wait_for_exit(30s), 101);
  EXPECT_NE(agent.stderr_text().find("Failed to start windows service: IO error in winapi call"),
            std::string::npos)
      << agent.stderr_text();
  EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace quarn
