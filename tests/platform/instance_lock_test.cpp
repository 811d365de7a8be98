#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ChildProcess;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// Takes the lock or fails the test.
std::optional<InstanceLock> take(const fs::path& file) {
  auto lock = lock_instance(file);
  EXPECT_TRUE(lock) << lock.error().error.display();
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

TEST(InstanceLockTest, OneHolderAtATimeUntilItIsDropped) {
  TempDir dir;
  const fs::path file = dir / "KIVLumoAgent.lock";
  std::optional<InstanceLock> first = take(file);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = lock_instance(file);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere) << second.error().error.display();

  first.reset();
  EXPECT_TRUE(take(file));
}

// The agent starts programs that may outlive it (an installer upgrading it, a long script): the
// folder must be free once the agent itself has let go, whatever its children still run.
TEST(InstanceLockTest, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  const fs::path file = dir / "KIVLumoAgent.lock";
  std::optional<InstanceLock> held = take(file);
  ASSERT_TRUE(held);
  ChildProcess::Options sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  ChildProcess child(std::move(sleeper));
  ASSERT_TRUE(child.running());
  held.reset();
  EXPECT_TRUE(take(file));
}

// A lock file that cannot be used is a failed check, never "another instance", and what stands
// in its place is left as it is.
TEST(InstanceLockTest, AnUnusableLockFileIsAFailureNotAnotherInstance) {
  TempDir dir;
  const fs::path target = dir / "target";
  write_file(target, "kept");
  struct Case {
    const char* name;
    fs::path file;
  } cases[] = {
      {"a link in its place", dir / "link.lock"},
      {"a folder in its place", dir / "folder.lock"},
      {"no folder to hold it", dir / "missing" / "KIVLumoAgent.lock"},
  };
  fs::create_symlink(target, cases[0].file);
  fs::create_directory(cases[1].file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = lock_instance(c.file);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().held_elsewhere);
    EXPECT_NE(lock.error().error.display().find(c.file.string()), std::string::npos)
        << lock.error().error.display();
  }
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_TRUE(fs::is_symlink(cases[0].file));
}

}  // namespace
}  // namespace quarn::platform
