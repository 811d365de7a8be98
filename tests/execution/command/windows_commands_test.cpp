#include "execution/command/windows_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::execution::command {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using quarn::testing::CaptureLogger;
using quarn::testing::kMsiexecProgram;
using quarn::testing::Standins;
using quarn::testing::TempDir;

class WindowsCommandsTest : public ::testing::Test {
 protected:
  Standins standins;
  CaptureLogger logs;
  core::Runtime runtime{2};
};

TEST_F(WindowsCommandsTest, InstallRunsMsiexecWithTheSevenArgumentsAndWaits) {
  const std::filesystem::path installer = "/data/Updates/KIVLumoAgent-5.12.0.msi";
  const std::filesystem::path log = "/data/Updates/install.log";
  standins.answer(kMsiexecProgram, {.stdout_bytes = "ignored", .delay_seconds = 0.3});
  auto started = std::chrono::steady_clock::now();
  core::Status st = runtime.block_on(install_msi(installer, log));
  ASSERT_TRUE(st.ok()) << st.error().display();
  // Returning after at least 300 ms shows install_msi waited for msiexec to end.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "returned before msiexec ended";

  auto calls = standins.calls(kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/i", installer.string(), "/quiet", "/qn",
                                                     "/norestart", "/L*V", log.string()}));
  EXPECT_EQ(calls[0].stdin_bytes, "");
  EXPECT_TRUE(calls[0].done);
  // A successful install logs nothing.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(WindowsCommandsTest, AnyExitCodeIsDone) {
  for (int code : {0, 1, 255}) {
    SCOPED_TRACE(code);
    standins.answer(kMsiexecProgram, {.stderr_bytes = "error 1603", .exit_code = code});
    core::Status st = runtime.block_on(install_msi("/tmp/a.msi", "/tmp/a.log"));
    EXPECT_TRUE(st.ok());
  }
}

TEST_F(WindowsCommandsTest, MsiexecMissingIsAnError) {
  TempDir empty;
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  core::Status install = runtime.block_on(install_msi("/tmp/a.msi", "/tmp/a.log"));
  ASSERT_FALSE(install.ok());
  // Both helpers return the system's message for the failed start unchanged.
  EXPECT_EQ(install.error().display(), "No such file or directory (2)");
  core::Status uninstall = runtime.block_on(uninstall_agent(std::string("{1234}")));
  ASSERT_FALSE(uninstall.ok());
  EXPECT_EQ(uninstall.error().display(), "No such file or directory (2)");
}

// Races the install against a 200 ms sleep. Index 1 means the sleep won and the install's wait was
// dropped.
core::Task<bool> install_loses_race() {
  auto op = install_msi("/tmp/a.msi", "/tmp/a.log") || core::sleep(200ms);
  auto result = co_await std::move(op);
  co_return result.index() == 1;
}

TEST_F(WindowsCommandsTest, DroppedWaitLeavesMsiexecRunning) {
  standins.answer(kMsiexecProgram, {.delay_seconds = 1.0});
  ASSERT_TRUE(runtime.block_on(install_loses_race()));
  auto calls = standins.calls(kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  // Right after the race msiexec is still running: dropping its wait does not kill it.
  EXPECT_TRUE(quarn::testing::process_alive(calls[0].pid));
  // It ends on its own and is reaped: no zombie is left behind.
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return !quarn::testing::process_exists(calls[0].pid); }));
  EXPECT_TRUE(standins.calls(kMsiexecProgram)[0].done);
}

TEST_F(WindowsCommandsTest, UninstallRemovesByProductCodeAndTracesTheOutput) {
  // Exit code 1605 is still done. 1605 = 6 × 256 + 69, so the trace shows 69.
  standins.answer(kMsiexecProgram, {.stdout_bytes = "removing\r\n", .exit_code = 1605});
  const std::string guid = "{6F330B47-2577-43AD-9095-1861BA25889B}";
  core::Status st = runtime.block_on(uninstall_agent(guid));
  ASSERT_TRUE(st.ok()) << st.error().display();
  auto calls = standins.calls(kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/X", guid, "/qn", "/norestart"}));
  // 1605 does not fit a Linux exit status: 1605 mod 256 arrives.
  EXPECT_TRUE(logs.contains(
      logger::Level::Trace,
      "[uninstall_agent] output: Output { exit_code: Some(69), stdout: Some(\"removing\\r\\n\"), "
      "stderr: None }"));
}

TEST_F(WindowsCommandsTest, UninstallRefusesMissingOrSwitchLikeProductCodes) {
  // With no product code nothing is started; the error is returned and also logged.
  core::Status none = runtime.block_on(uninstall_agent(std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "No GUID provided for uninstallation.");
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Error: No GUID provided for uninstallation."));

  // Values that begin with "/" or "-" are refused as product codes.
  for (const char* code : {"/i", "/a http://example.invalid/x.msi", "-fa"}) {
    SCOPED_TRACE(code);
    core::Status st = runtime.block_on(uninstall_agent(std::string(code)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "Invalid product code for uninstallation.");
  }
  // None of the refused uninstalls started msiexec.
  EXPECT_TRUE(standins.calls(kMsiexecProgram).empty());
}

}  // namespace
}  // namespace quarn::execution::command
