#include "platform/memory_tuning.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

// This process's resident anonymous memory, in kB.
long resident_anonymous_kb() {
  std::istringstream status(quarn::testing::read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Memory freed below a block still in use cannot be trimmed from the top of the heap by free();
// the release gives those pages back, and what is still in use reads as it was.
TEST(MemoryTuningTest, ReleasingIdleMemoryGivesBackFreedPagesAndKeepsWhatIsInUse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator holds freed memory in quarantine; the C "
                  "library's heap is not in use";
#endif
  std::vector<std::unique_ptr<std::string>> freed;
  for (int i = 0; i < 100'000; ++i) {
    freed.push_back(std::make_unique<std::string>(200, static_cast<char>('a' + i % 26)));
  }
  auto kept = std::make_unique<std::string>(200, 'k');  // above them: the heap's top stays busy
  std::vector<std::string> in_use;
  for (int i = 0; i < 10; ++i) in_use.push_back(*freed[i]);
  freed.clear();

  const long before = resident_anonymous_kb();
  ASSERT_GT(before, 0);
  release_idle_memory();
  const long after = resident_anonymous_kb();
  // About 25 MB were freed; most of it leaves the resident set.
  EXPECT_LT(after, before - 10'000) << before << " kB before, " << after << " kB after";

  EXPECT_EQ(*kept, std::string(200, 'k'));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(in_use[i], std::string(200, static_cast<char>('a' + i))) << i;
  }
  release_idle_memory();  // again, from a state already released
  EXPECT_EQ(*kept, std::string(200, 'k'));
}

}  // namespace
}  // namespace quarn::platform
