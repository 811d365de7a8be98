#pragma once

// A log file that is cut at exactly `limit` bytes: the write that crosses the limit fills the
// current file to the byte, the file is rotated, and the rest goes on in a new file. Rotated
// files are NAME.1.gz (newest) to NAME.10.gz (oldest), gzip level 6. Writes go straight to the
// file (no buffer), so nothing is lost when the process dies.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/private_files.h"

namespace quarn::logger {

class RotatingWriter {
 public:
  static constexpr int kMaxRotations = 10;

  // Opens (creating the folder and file when missing) `path`; its existing size counts towards
  // the limit. A limit of 0 is taken as 10 MiB.
  static core::Result<RotatingWriter> open(std::filesystem::path path, std::uint64_t limit);

  RotatingWriter(RotatingWriter&& o) noexcept = default;
  RotatingWriter& operator=(RotatingWriter&&) = delete;

  // Writes all of `data`, rotating as often as needed. Fails when the file cannot be written.
  core::Status write(std::string_view data);

  std::uint64_t current_size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  RotatingWriter(std::filesystem::path path, std::uint64_t limit, platform::PrivateFile file)
      : path_(std::move(path)), limit_(limit), file_(std::move(file)), size_(file_.size()) {}
  core::Status rotate();
  std::filesystem::path rotated(int n, bool gz) const;

  std::filesystem::path path_;
  std::uint64_t limit_;
  platform::PrivateFile file_;  // not open after a failed rotation, until a write opens it
  std::uint64_t size_;
};

// Compresses `from` into `to` with gzip level 6.
core::Status gzip_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quarn::logger
