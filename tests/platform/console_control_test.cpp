/*
 * Checks that one installed console handler is called for each of SIGINT, SIGTERM and SIGHUP on a
 * thread other than the caller's, that a second install is refused while it stands, and that
 * removal lets it be installed anew.
 */
#include "platform/console_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarn::platform {
namespace {

TEST(ConsoleControlTest, EachConsoleSignalReachesTheHandlerOnItsOwnThread) {
  std::atomic<int> events{0};
  std::atomic<bool> other_thread{false};
  const auto test_thread = std::this_thread::get_id();
  ASSERT_TRUE(install_console_control_handler([&] {
    other_thread = std::this_thread::get_id() != test_thread;
    ++events;
  }));
  core::Status second = install_console_control_handler([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Multiple handlers");

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ASSERT_EQ(::kill(::getpid(), sig), 0);
  // The handler runs on another thread, so the test polls for up to five seconds rather than
  // expecting the count at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(events.load(), 3);
  EXPECT_TRUE(other_thread.load());
  testing::uninstall_console_control_handler();

  // Installed again after the removal.
  ASSERT_TRUE(install_console_control_handler([] {}));
  testing::uninstall_console_control_handler();
}

}  // namespace
}  // namespace quarn::platform
