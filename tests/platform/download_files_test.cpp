// The files of a download: a new file filled in pieces that carries its final name only once
// finished, and a file read back in pieces.

#include "platform/download_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;

std::string random_text(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Larger than a few of the steps in which written data is sent to the disk, in pieces of
// uneven sizes: the finished file holds every byte in order, under the final name only, and
// replaces a link there rather than writing through it.
TEST(DownloadFile, PiecesEndUpInOrderUnderTheFinalNameOnly) {
  TempDir dir;
  const std::string content = random_text(21 * 1024 * 1024 + 333);
  const fs::path part = dir / "asset.bin.part-1";
  const fs::path target = dir / "asset.bin";
  write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", target);

  auto file = create_download_file(part);
  ASSERT_TRUE(file) << file.error().display();
  std::size_t at = 0;
  for (std::size_t size = 1; at < content.size(); size = size * 3 + 1) {
    const std::size_t n = std::min(size % (3 * 1024 * 1024), content.size() - at);
    ASSERT_TRUE(file->append(std::string_view(content).substr(at, n)));
    at += n;
  }
  ASSERT_TRUE(file->finish_as(target));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  // Finished, dropping it leaves the file where it is.
  *file = DownloadFile();
  EXPECT_EQ(fs::file_size(target), content.size());
}

// A file dropped before it is finished is removed, a failed rename included; a name already
// taken (a file or a link) is never opened.
TEST(DownloadFile, UnfinishedFilesGoAndTakenNamesAreRefused) {
  TempDir dir;
  {
    auto file = create_download_file(dir / "a.part");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("half"));
  }
  EXPECT_FALSE(fs::exists(dir / "a.part"));
  {
    auto file = create_download_file(dir / "b.part");
    ASSERT_TRUE(file);
    auto moved = file->finish_as(dir / "no-such-folder" / "b");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "No such file or directory (2)");
    EXPECT_TRUE(fs::exists(dir / "b.part"));
  }
  EXPECT_FALSE(fs::exists(dir / "b.part"));

  write_file(dir / "taken", "old");
  fs::create_symlink(dir / "target", dir / "link");
  for (const char* name : {"taken", "link"}) {
    SCOPED_TRACE(name);
    auto file = create_download_file(dir / name);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(), "File exists (17)");
  }
  EXPECT_EQ(read_file(dir / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(ReadFileInPieces, GivesTheWholeFileInPiecesOfAtMostTheSizeAsked) {
  TempDir dir;
  const std::string content = random_text(100'001);
  write_file(dir / "f", content);
  std::string seen;
  std::size_t largest = 0;
  ASSERT_TRUE(read_file_in_pieces(dir / "f", 4096, [&](std::string_view piece) {
    seen.append(piece);
    largest = std::max(largest, piece.size());
  }));
  EXPECT_EQ(seen, content);
  EXPECT_EQ(largest, 4096u);

  auto missing = read_file_in_pieces(dir / "none", 4096, [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (2)");
}

}  // namespace
}  // namespace quarn::platform
