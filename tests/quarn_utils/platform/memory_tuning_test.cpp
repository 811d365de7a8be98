#include "platform/memory_tuning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};

// Written after start: a release that dropped a written page would read the file's bytes again.
std::string g_written;

// Resident kB of this program's executable mapping.
long program_code_resident_kb() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::istringstream smaps(quarn::testing::read_file("/proc/self/smaps"));
  bool in_code = false;
  long total = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find(" r-xp ") != std::string::npos) {
      in_code = line.size() >= self.size() &&
                line.compare(line.size() - self.size(), self.size(), self) == 0;
    } else if (in_code && line.rfind("Rss:", 0) == 0) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

// The program's code pages leave its resident set, and everything it reads afterwards (code,
// relocated tables, globals and heap written since start) is what it was.
TEST(MemoryTuningTest, ReleasingIdleMemoryUnmapsCodeAndKeepsWhatWasWritten) {
  g_written = std::string(10000, 'w');
  std::vector<std::string> heap;
  for (int i = 0; i < 1000; ++i) heap.push_back(std::string(100, static_cast<char>('a' + i % 26)));
  const std::unique_ptr<Shape> shape = std::make_unique<Square>();
  heap.resize(10);  // freed memory for the allocator to give back

  const long before = program_code_resident_kb();
  ASSERT_GT(before, 0);
  release_idle_memory();
  const long after = program_code_resident_kb();
  EXPECT_LT(after, before / 2);

  EXPECT_EQ(shape->sides(), 4);
  EXPECT_EQ(g_written, std::string(10000, 'w'));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(heap[i], std::string(100, static_cast<char>('a' + i))) << i;
  }
  release_idle_memory();  // again, from a state already released
  EXPECT_EQ(shape->sides(), 4);
}

}  // namespace
}  // namespace quarn::platform
