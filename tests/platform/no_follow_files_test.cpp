// Removing a file by name without following a link: a link in the file's place goes, what it
// points to stays, and anything that is not a file is refused with the system's error.

#include "platform/no_follow_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

TEST(RemoveFileNoFollow, RemovesTheNameNeverALinksTarget) {
  TempDir dir;
  const fs::path target = dir / "target";
  quarn::testing::write_file(target, "secret");
  const fs::path file = dir / "file";
  quarn::testing::write_file(file, "tok");
  const fs::path link = dir / "link";
  fs::create_symlink(target, link);
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);

  EXPECT_FALSE(remove_file_no_follow(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

  EXPECT_FALSE(remove_file_no_follow(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(quarn::testing::read_file(target), "secret");

  const std::error_code on_folder = remove_file_no_follow(folder);
  EXPECT_EQ(on_folder, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(folder));

  const std::error_code on_absent = remove_file_no_follow(dir / "absent");
  EXPECT_EQ(on_absent, std::errc::no_such_file_or_directory);
  EXPECT_EQ(on_absent.message(), "No such file or directory");
}

}  // namespace
}  // namespace quarn::platform
