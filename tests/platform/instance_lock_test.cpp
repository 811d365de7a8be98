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
std::optional<InstanceLock> take(const fs::path& folder) {
  auto lock = lock_instance(folder);
  EXPECT_TRUE(lock) << lock.error().error.display();
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// The claim is on the folder itself: nothing in it stands for the claim, so nothing removed or
// replaced there lets a second holder in, and the folder is left as it was.
TEST(InstanceLockTest, OneHolderAtATimeUntilItIsDropped) {
  TempDir dir;
  const fs::path folder = dir / "data";
  fs::create_directory(folder);
  write_file(folder / "KIVLumoAgent.lock", "");  // as an earlier version left it
  std::optional<InstanceLock> first = take(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "KIVLumoAgent.lock");

  auto second = lock_instance(folder);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere) << second.error().error.display();
  fs::remove(folder / "KIVLumoAgent.lock");
  auto third = lock_instance(folder);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().held_elsewhere) << third.error().error.display();
  EXPECT_TRUE(fs::is_empty(folder));

  first.reset();
  EXPECT_TRUE(take(folder));
}

// The agent starts programs that may outlive it (an installer upgrading it, a long script): the
// folder must be free once the agent itself has let go, whatever its children still run.
TEST(InstanceLockTest, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  std::optional<InstanceLock> held = take(dir.path());
  ASSERT_TRUE(held);
  ChildProcess::Options sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  ChildProcess child(std::move(sleeper));
  ASSERT_TRUE(child.running());
  held.reset();
  EXPECT_TRUE(take(dir.path()));
}

// A folder that cannot be used is a failed check, never "another instance", and what stands in
// its place is left as it is.
TEST(InstanceLockTest, AnUnusableFolderIsAFailureNotAnotherInstance) {
  TempDir dir;
  fs::create_directory(dir / "target");
  write_file(dir / "target" / "kept", "kept");
  struct Case {
    const char* name;
    fs::path folder;
  } cases[] = {
      {"a link in its place", dir / "link"},
      {"a file in its place", dir / "file"},
      {"no folder", dir / "missing"},
  };
  fs::create_directory_symlink(dir / "target", cases[0].folder);
  write_file(cases[1].folder, "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = lock_instance(c.folder);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().held_elsewhere);
    EXPECT_NE(lock.error().error.display().find(c.folder.string()), std::string::npos)
        << lock.error().error.display();
  }
  // The folder behind the link was not locked either.
  EXPECT_TRUE(take(dir / "target"));
  EXPECT_EQ(read_file(dir / "target" / "kept"), "kept");
  EXPECT_EQ(read_file(cases[1].folder), "kept");
  EXPECT_TRUE(fs::is_symlink(cases[0].folder));
}

}  // namespace
}  // namespace quarn::platform
