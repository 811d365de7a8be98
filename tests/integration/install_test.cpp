// The installation as the README describes it: `cmake --install` into a staging folder puts the
// binary, the systemd unit and the documentation where the unit expects them; then the installed
// binary, configured with the README's steps and started as the unit starts it (service mode
// under a notify socket played by the test), registers with the local test backend.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "support/core/agent_process.h"
#include "support/core/notify_socket.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::NotifySocket;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::TestBackend;

// The value of the first `key=` line of a unit file.
std::string unit_value(const std::string& unit, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return {};
  return m[2];
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "DESTDIR='" + stage_.path().string() + "' cmake --install '" +
                                std::string(QUARN_BUILD_DIR) + "' >'" +
                                (stage_.path() / "install.log").string() + "' 2>&1";
    ASSERT_EQ(run_shell(command), 0) << read_file(stage_.path() / "install.log");
  }
  fs::path staged(const std::string& installed_path) const {
    return stage_.path() / fs::path(installed_path).relative_path();
  }

  TempDir stage_;
};

TEST_F(InstallTest, PutsTheBinaryTheUnitAndItsDocumentationWhereTheUnitExpectsThem) {
  const fs::path unit_file = staged(QUARN_INSTALL_UNIT_DIR "/kiv-lumo-agent.service");
  ASSERT_TRUE(fs::is_regular_file(unit_file)) << unit_file;
  const std::string unit = read_file(unit_file);

  const std::string exec_start = unit_value(unit, "ExecStart");
  EXPECT_EQ(exec_start, std::string(QUARN_INSTALL_AGENT_PATH) + " --service");
  const fs::path binary = staged(QUARN_INSTALL_AGENT_PATH);
  ASSERT_TRUE(fs::is_regular_file(binary)) << binary;
  EXPECT_NE(fs::status(binary).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(unit_value(unit, "Type"), "notify");
  EXPECT_EQ(unit_value(unit, "Environment"), "KIV_DATA_DIR=/var/lib/KIV/KIVLumoAgent");

  const std::string docs = unit_value(unit, "Documentation");
  ASSERT_TRUE(docs.starts_with("file://")) << docs;
  EXPECT_TRUE(fs::is_regular_file(staged(docs.substr(7)))) << docs;

  // The installed binary answers as the built one does.
  AgentProcess version(
      {.args = {"--version"}, .data_dir = stage_.path() / "unused", .binary = binary});
  EXPECT_EQ(version.wait_for_exit(30s), 0);
  EXPECT_EQ(version.stdout_text(), "5.11.9\n");

  // systemd's own check, where the tool is present: the staged copy of the unit, pointed at the
  // staged binary (the real path exists only once installed for real).
  if (run_shell("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    const fs::path check = stage_.path() / "verify" / "kiv-lumo-agent.service";
    fs::create_directories(check.parent_path());
    std::ofstream(check) << std::regex_replace(unit, std::regex("ExecStart=[^ \n]+"),
                                               "ExecStart=" + binary.string());
    const fs::path log = stage_.path() / "verify.log";
    EXPECT_EQ(
        run_shell("systemd-analyze verify '" + check.string() + "' >'" + log.string() + "' 2>&1"),
        0)
        << read_file(log);
  }
}

// The README's "Install as a service" steps with the installed binary: a first start creates the
// store (and ends, with no token yet), the settings point it at the backend, the token file is
// written, and the service start (as systemd runs the unit) registers the device.
TEST_F(InstallTest, TheInstalledServiceConfiguredAsTheReadmeSaysRegisters) {
  TestBackend backend;
  TempDir data;
  quarn::testing::Standins standins;
  standins.answer(quarn::testing::kPowerShellProgram, {});
  const fs::path binary = staged(QUARN_INSTALL_AGENT_PATH);
  auto options = [&](std::vector<std::string> args) {
    return AgentProcess::Options{.args = std::move(args),
                                 .data_dir = data.path() / "KIVLumoAgent",
                                 .ssl_cert_file = backend.ca_file(),
                                 .path_prefix = {quarn::testing::Standins::tools_dir()},
                                 .env = {{"KIV_STANDIN_DIR", standins.dir().string()}},
                                 .binary = binary};
  };

  {
    AgentProcess first(options({}));
    EXPECT_EQ(first.wait_for_exit(60s), 101) << first.stderr_text();
    EXPECT_NE(first.stderr_text().find("Unable to read required token file"), std::string::npos)
        << first.stderr_text();
  }
  for (const auto& [key, value] : backend.agent_settings()) {
    AgentProcess set(options({"set-setting", key, value}));
    ASSERT_EQ(set.wait_for_exit(30s), 0) << set.stderr_text();
  }
  std::ofstream(data.path() / "KIVLumoAgent" / "token") << "install-test-token\n";

  NotifySocket notify;
  auto service = options({"--service"});
  service.env["NOTIFY_SOCKET"] = notify.path();
  AgentProcess agent(std::move(service));
  EXPECT_EQ(notify.next(30s), "READY=1\nSTATUS=Running\n") << agent.stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (backend.requests("register").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(backend.requests("register").size(), 1u)
      << read_file(data.path() / "KIVLumoAgent" / "KIVLumoAgent.log");
}

}  // namespace
}  // namespace quarn
