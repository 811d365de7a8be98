#include "platform/descriptors_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/core/temp_dir.h"

namespace quarn::platform::descriptors {
namespace {

using quarn::testing::TempDir;

// A folder is checked, then checked again on the same descriptor after its owner may have added
// to it: the second look must see what was added.
TEST(IsEmptyFolderTest, EachLookListsTheFolderAfresh) {
  TempDir dir;
  const Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.is_open());
  EXPECT_TRUE(is_empty_folder(fd.get()));
  EXPECT_TRUE(is_empty_folder(fd.get()));

  std::ofstream(dir / "added") << "x";
  EXPECT_FALSE(is_empty_folder(fd.get()));
  EXPECT_FALSE(is_empty_folder(fd.get()));

  std::filesystem::remove(dir / "added");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(is_empty_folder(fd.get()));
}

TEST(IsEmptyFolderTest, ADescriptorThatIsNoFolderIsNotAnEmptyFolder) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  const Fd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  EXPECT_FALSE(is_empty_folder(file.get()));
  EXPECT_FALSE(is_empty_folder(-1));
}

}  // namespace
}  // namespace quarn::platform::descriptors
