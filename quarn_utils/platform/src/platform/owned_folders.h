#pragma once

// Folders the agent makes for its own work in a place it shares with others (the download
// location may be any folder an administrator names), and can later tell apart from everyone
// else's: a folder private to the agent's account that holds a mark file the agent wrote. Only
// the agent's account can make such a folder, so a clean-up that deletes marked folders alone
// never deletes what it did not make.
//
// The place itself must be one no other account can change: the agent runs with every right,
// and an account that could rename a folder on the way, or put a link there, could lead the
// agent's writes, reads, deletions and grants to any file of the machine. `open_trusted_folder`
// opens such a place, and the folders made in it are opened from the descriptor it gives.
//
// Linux stand-in: mode 0700 and a 0600 mark file, both owned by the agent's effective user, with
// no access-list entry the agent did not write; links are never followed. All calls block
// (file-system work): run them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/folder_handle.h"

namespace quarn::platform {

// Whether `open_trusted_folder` makes the missing folders at the end of the path.
enum class MissingFolders { Refuse, Create };

// Opens the folder at `path` (absolute) as a place the agent may trust for its private work: it
// and every folder above it belong to the agent's account or to root, and no other account may
// write in any of them. A folder above it may be writable by everyone when it is root's and
// sticky (/tmp): there, others may not rename or delete what is not theirs. Write rights given
// through an access list show in the group bits (its mask), so they count too. The folder itself,
// and a folder missing ones are made in, must also have no default access list that lets another
// account (or a group, or everyone) write: what the agent makes there would take that entry. "."
// and ".." are resolved on the text first (never above the root): as no link is followed, that
// is the folder the system would reach, and the last part left is the folder itself
// ("/srv/new/dl/.." is "/srv/new"). The path so resolved is walked from the root one part at a
// time without following a link, and the texts name its parts. With `MissingFolders::Create`,
// missing folders at its end are made, each in the folder held before it: those on the way let
// every account pass (0711), the folder itself is private to the agent's account (0700), none
// takes the entries its parent hands down, and one whose making failed half way is removed
// again. Errors name the part and why: "'/srv/dl' is a link", "'/srv/dl' is not a folder",
// "'/srv/dl' belongs to another account (user id 1000)", "'/srv' may be written by other accounts
// (mode 0775)", "'/srv/dl' may be written by other accounts (its default access list lets user id
// 1000 write)", "'/srv/dl': No such file or directory (2)", "'dl' is not an absolute path".
core::Result<Folder> open_trusted_folder(const std::filesystem::path& path, MissingFolders missing);

// Opens the folder `name` (one plain part) beneath `parent` as a folder of the agent's own,
// making it when missing: private to the agent's account, without the entries `parent` hands
// down, with the mark `mark_name` holding `mark_text` written into it. A folder already there is
// taken only when it is the agent's own: a folder (not a link) of the agent's account that others
// may at most pass through (0700, or 0710 and 0711 with the pass-through entry of a console
// user's grant), with no default access list that lets another account write, and that holds the
// mark; an empty one of the agent's account (a creation cut short) is made private and marked.
// Anything else is refused and left as it is: "it is a link", "it is not a folder", "it belongs
// to another account (user id 1000)", "others may read or write it (mode 0755)", "others may
// write in it (its default access list lets user id 1000 write)", "it is not marked as the
// agent's own"; the system's error otherwise.
core::Result<Folder> open_or_create_owned_folder(const Folder& parent, const std::string& name,
                                                 std::string_view mark_name,
                                                 std::string_view mark_text);

// Opens the folder `name` (one plain part) beneath `parent`, making it private to the agent's
// account when missing (without the entries `parent` hands down). A folder already there is
// taken when it is of the agent's account and no other account may write in it, nor in what is
// made in it (its default access list); a link there is not followed. Errors as above.
core::Result<Folder> open_or_create_private_folder(const Folder& parent, const std::string& name);

// True when `path` is a folder (not a link) of the agent's account holding the mark `mark_name`:
// a plain file of the agent's account whose content is exactly `mark_text`.
bool is_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                     std::string_view mark_text);

}  // namespace quarn::platform
