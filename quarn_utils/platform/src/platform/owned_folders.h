#pragma once

// Folders the agent makes for its own work in a place it shares with others (the download
// location may be any folder an administrator names), and can later tell apart from everyone
// else's: a folder private to the agent's account that holds a mark file the agent wrote. Only
// the agent's account can make such a folder, so a clean-up that deletes marked folders alone
// never deletes what it did not make.
//
// Linux stand-in: mode 0700 and a 0600 mark file, both owned by the agent's effective user;
// links are never followed. All calls block (file-system work): run them on the blocking pool.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

// Creates the folder `path` (its parent must exist) private to the agent's account and writes
// the mark `mark_name` holding `mark_text` into it. A folder already there is used as it is:
// one of the agent's account that is empty (a creation cut short) gets the mark, any other keeps
// what it has. Gives whether the folder carries the mark afterwards. Errors: the system's ("File
// exists (17)" for a file in its place, "Too many levels of symbolic links (40)" for a link).
Result<bool> create_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                                 std::string_view mark_text);

// True when `path` is a folder (not a link) of the agent's account holding the mark `mark_name`:
// a plain file of the agent's account whose content is exactly `mark_text`.
bool is_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                     std::string_view mark_text);

}  // namespace quarn::platform
