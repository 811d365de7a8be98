#pragma once

// The plain file and folder operations of the agent's working places (package step folders, the
// Updates folder, the clean-up of old downloads). Paths are the agent's own: links on them are
// followed unless a call says otherwise. Errors are the system's, "Permission denied (13)".
// Every call blocks (file-system work): run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace quarn::platform::files {

// True when what `path` names can be looked at (it exists and its folder may be searched).
bool exists(const std::filesystem::path& path);

// Creates `folder` with every missing parent, each new one private to the agent's account (mode
// 0700); an existing folder is no error and keeps its mode.
core::Status create_folders(const std::filesystem::path& folder);

// Creates exactly one folder, private to the agent's account; an existing one or a missing
// parent is an error.
core::Status create_folder(const std::filesystem::path& folder);

// Creates the file (private to the agent's account, mode 0600) or empties an existing one,
// writes `content` and closes it. A failure the close reports (data still in flight) is a write
// failure too.
core::Status write_file(const std::filesystem::path& path, std::string_view content);

// Deletes the file (or the link itself).
core::Status remove_file(const std::filesystem::path& path);

// Deletes the folder with everything in it; a link is removed itself, what it points to is left
// alone. Anything else is refused ("Not a directory (20)").
core::Status remove_folder_tree(const std::filesystem::path& path);

// The last modification of the folder `path` leads to (a link to a folder counts as one); none
// when it is no folder or cannot be looked at. A time beyond the clock's range gives the
// nearest time it holds.
std::optional<std::chrono::system_clock::time_point> folder_modified(
    const std::filesystem::path& path);

// Large files read through a C stream (archives of several GiB): moves the position of `file`
// to `offset` bytes from its start. False when it cannot.
bool seek_stream(std::FILE* file, std::uint64_t offset);

// The size of the file under `file`; its position is left at the end. None when it cannot be
// told.
std::optional<std::uint64_t> stream_size(std::FILE* file);

}  // namespace quarn::platform::files
