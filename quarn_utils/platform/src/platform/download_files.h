#pragma once

// The files of a download. The body goes into a new file beside its final name, written in order
// as it arrives, and takes that name only once it is complete (and checked by the caller); a
// file already there is read back in pieces to check it. Files may be far larger than memory.
// All calls block (file-system work).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/folder_handle.h"

namespace quarn::platform {

// A new file being filled with a download. Move only; dropped before `finish_as` succeeded, it
// is closed and removed, so only a complete file ever carries the final name. It keeps the
// folder it was made in open: its name there is renamed or removed through that folder, wherever
// a path to it may lead by then.
class DownloadFile {
 public:
  DownloadFile() = default;
  DownloadFile(std::intptr_t handle, Folder folder, std::string name)
      : handle_(handle), folder_(std::move(folder)), name_(std::move(name)) {}
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  // Writes all of `data` after what was written before. Written data is sent on to the disk
  // every few megabytes as the file grows, so that `finish_as` does not wait for a whole large
  // file at the end. Errors are the system's ("No space left on device (28)").
  core::Status append(std::string_view data);

  // Waits until the whole file is on the disk, then gives it the name `target` (a relative one
  // names a place in the folder the file was made in), replacing what that names (a link itself,
  // never the link's target). Errors are the system's; on an error the file keeps its own name
  // (and is removed when dropped).
  core::Status finish_as(const std::filesystem::path& target);

 private:
  void drop();

  std::intptr_t handle_ = -1;
  Folder folder_;
  std::string name_;  // empty once renamed
  std::uint64_t written_ = 0;
  std::uint64_t sent_to_disk_ = 0;  // written data whose way to the disk has been started
};

// Creates the file `path` for a download: nothing may exist there yet (a link included, which is
// never followed). Private to the agent's account (mode 0600): what a package downloads is for
// its own steps, and a step run as another user is let in by the folder grant alone. Errors are
// the system's ("File exists (17)").
core::Result<DownloadFile> create_download_file(const std::filesystem::path& path);

// The same for the file `name` (one plain part) in the open folder `folder`.
core::Result<DownloadFile> create_download_file(const Folder& folder, const std::string& name);

// Reads the file at `path` from its start to its end in pieces of at most `piece_size` bytes,
// handing each to `on_piece` in order. Errors are the system's ("No such file or directory (2)").
core::Status read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_size,
                                 const std::function<void(std::string_view)>& on_piece);

// The same for the plain file `name` in the open folder `folder`; a link or anything but a plain
// file there is refused, not followed.
core::Status read_file_in_pieces(const Folder& folder, const std::string& name,
                                 std::size_t piece_size,
                                 const std::function<void(std::string_view)>& on_piece);

}  // namespace quarn::platform
