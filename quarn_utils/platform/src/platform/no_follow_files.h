#pragma once

// Files that must never be reached through a link: a read, write or deletion through a link
// planted in the file's place would land on whatever file it names. Every call here refuses a
// link where it would otherwise follow one (the files of a step folder are reached beneath the
// folder held open, folder_handle.h). Blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace quarn::platform {

// The whole content of a plain file. A link, a folder or another special file is refused.
core::Result<std::string> read_file_no_follow(const std::filesystem::path& path);

// A file open for reading, reached without following a link. Move only; closed when dropped.
class NoFollowReader {
 public:
  NoFollowReader() = default;
  explicit NoFollowReader(std::intptr_t handle) : handle_(handle) {}
  NoFollowReader(NoFollowReader&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  NoFollowReader& operator=(NoFollowReader&& other) noexcept;
  NoFollowReader(const NoFollowReader&) = delete;
  NoFollowReader& operator=(const NoFollowReader&) = delete;
  ~NoFollowReader();

  // Reads up to `size` bytes into `data`; 0 at the end of the file. Error: the system's error
  // code (os_error.h names it).
  core::Result<std::size_t, int> read(void* data, std::size_t size);

  // Gives the handle to the caller, who closes it.
  std::intptr_t release() {
    const std::intptr_t h = handle_;
    handle_ = -1;
    return h;
  }

 private:
  std::intptr_t handle_ = -1;
};

// Opens the file for reading; a link in its place is refused. Error: the system's error code.
core::Result<NoFollowReader, int> open_no_follow(const std::filesystem::path& path);

// Removes the name `path`: a link is removed itself, never what it points to; a folder is
// refused. The system's error (none when removed), so the caller words its own log line.
std::error_code remove_file_no_follow(const std::filesystem::path& path);

}  // namespace quarn::platform
