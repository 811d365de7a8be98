#pragma once

// Folders held open, and files, folders and links made beneath them without following links.
//
// Whatever comes from outside (an archive's entry names, a package's file names) names places
// relative to a `Folder` and is resolved one part at a time; a part that is a link is never
// followed, so a link planted in the destination cannot redirect a write or a read elsewhere,
// and a folder renamed or replaced after it was opened does not move the work with it. The Linux
// stand-in holds descriptors opened with O_DIRECTORY | O_NOFOLLOW and works with openat, mkdirat,
// renameat and symlinkat.
//
// All calls block (file-system work): run them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/no_follow_files.h"

namespace quarn::platform {

// An open folder. Move only; closed when destroyed.
class Folder {
 public:
  Folder() = default;
  explicit Folder(std::intptr_t handle) : handle_(handle) {}
  Folder(Folder&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// A file open for writing. Move only; closed when destroyed.
class WritableFile {
 public:
  WritableFile() = default;
  explicit WritableFile(std::intptr_t handle) : handle_(handle) {}
  WritableFile(WritableFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Writes all of `data`; errors are the system's ("No space left on device (28)").
  core::Status write(const void* data, std::size_t size);
  // Closes the file and reports a failure of the last writes.
  core::Status close();

 private:
  std::intptr_t handle_ = -1;
};

// A folder held open together with the path it was reached by. The work in it goes through
// `folder`; `path` only names it (in messages, and for programs that take a path). Shared: the
// jobs of one step (a download, an extraction, a grant) hold the same folder.
struct HeldFolder {
  std::filesystem::path path;
  std::shared_ptr<const Folder> folder;
};

// Opens the folder at `path`, which is the caller's own (links on it are followed). Errors: the
// system's, after the path.
core::Result<Folder> open_folder(const std::filesystem::path& path);

// A second descriptor of the same folder, with a position of its own (for a listing).
core::Result<Folder> reopen_folder(const Folder& folder);

// Opens the folder at `path`, creating it and its missing parents first. The path is the
// caller's own (links on it are followed). Errors: the system's. Every folder and file made
// beneath a `Folder` is private to the agent's account (0700, 0600); a step run as another user
// is let in by the folder grant alone.
core::Result<Folder> open_or_create_folder(const std::filesystem::path& path);

// Opens the folder `name` (one plain part, no separator) beneath `parent`, creating it when
// missing. Fails when `name` is a link (it is not followed), or is not a folder.
core::Result<Folder> open_or_create_child_folder(const Folder& parent, const std::string& name);

// Opens the existing folder `name` (one plain part) beneath `parent`. Fails when it is missing,
// a link (not followed) or not a folder.
core::Result<Folder> open_child_folder(const Folder& parent, const std::string& name);

// Opens the plain file `name` beneath `parent` for reading. A link there is refused (not
// followed, ELOOP), and so is anything but a plain file (a folder EISDIR, a pipe or device
// EINVAL), without waiting on it. Error: the system's error code.
core::Result<NoFollowReader, int> open_child_file(const Folder& parent, const std::string& name);

// The same as a C stream (for readers that seek, such as an archive's). The caller closes it.
core::Result<std::FILE*, int> open_child_stream(const Folder& parent, const std::string& name);

// Creates the file `name` beneath `parent`, or empties an existing file of that name. Fails when
// `name` is a link (it is not followed) or a folder. `executable` asks for execute permission
// for the agent's account.
core::Result<WritableFile> create_or_empty_file(const Folder& parent, const std::string& name,
                                                bool executable);

// Creates a link `name` beneath `parent` pointing to `target` (kept as given). An existing file
// or link of that name is replaced; an existing folder is an error.
core::Status create_link(const Folder& parent, const std::string& name, const std::string& target);

// Removes the file (or link) `name` beneath `parent`; never a folder. Errors: the system's.
core::Status remove_child_file(const Folder& parent, const std::string& name);

}  // namespace quarn::platform
