#pragma once

// Files that must never be reached through a link: the step folders of install packages lie in
// a folder that a step's own program (or an archive it unpacked) can fill with links, and a
// write or read through such a link would land outside the step folder. Every call here refuses
// a link where it would otherwise follow one. Blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace quarn::platform {

// Creates the file (private to the agent's account, mode 0600) or empties an existing one and
// writes `content`. A link in the file's place is refused ("Too many levels of symbolic links
// (40)" here) and stays untouched.
Status write_file_no_follow(const std::filesystem::path& path, std::string_view content);

// The whole content of a plain file. A link, a folder or another special file is refused.
Result<std::string> read_file_no_follow(const std::filesystem::path& path);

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
  Result<std::size_t, int> read(void* data, std::size_t size);

 private:
  std::intptr_t handle_ = -1;
};

// Opens the file for reading; a link in its place is refused. Error: the system's error code.
Result<NoFollowReader, int> open_no_follow(const std::filesystem::path& path);

// True when `path` itself is a link (symbolic link or junction); false when it is anything else
// or does not exist.
bool is_link(const std::filesystem::path& path);

// True when `base` joined with any leading part of `relative` (the whole of it included) exists
// as a link, so a write under `base` would leave the folder it names. `base` itself is trusted.
bool has_link_below(const std::filesystem::path& base, const std::filesystem::path& relative);

// Removes the name `path`: a link is removed itself, never what it points to; a folder is
// refused. The system's error (none when removed), so the caller words its own log line.
std::error_code remove_file_no_follow(const std::filesystem::path& path);

}  // namespace quarn::platform
