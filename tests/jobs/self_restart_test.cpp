// The agent's self-restart: refused in console mode, an exit for the service manager otherwise.

#include "jobs/self_restart.h"

#include <gtest/gtest.h>

#include <string>

#include "support/core/temp_dir.h"

namespace quarn::jobs {
namespace {

TEST(RestartStandIn, ConsoleModeCarriesOnAndAServiceExitsForItsManager) {
  core::Runtime rt(1);
  {
    quarn::testing::ScopedEnv no_manager("NOTIFY_SOCKET", "");
    auto st = rt.block_on(restart_agent_service());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("console mode"), std::string::npos);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        quarn::testing::ScopedEnv manager("NOTIFY_SOCKET", "/run/test-notify");
        core::Runtime inner(1);
        (void)inner.block_on(restart_agent_service());
      },
      ::testing::ExitedWithCode(kRestartExitCode), "");
}

}  // namespace
}  // namespace quarn::jobs
