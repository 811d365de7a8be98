#pragma once

// The rules a setting from outside must meet (the backend's settings message, the command line):
// which keys it may change and the values each accepts. Refusal texts never carry more than the
// refused value itself, with control characters escaped where they could forge a log line.

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/folder_handle.h"
#include "platform/owned_folders.h"

namespace quarn::db::settings_db {

// Checks a setting from outside and stores it as given. Refuses a key that is not settable
// ("Invalid key: " + key), a value that does not fit the key's format ("Invalid <key>, expects
// ..., got: " + value), and a value equal to the stored one ("Setting '<key>' already set to
// '<value>'"); a refused value leaves the table unchanged. Otherwise the error of `set`.
Status validate_and_set(std::string_view key, std::string_view value);

// True for a folder that must not be the download location (the agent makes, fills and deletes
// folders there): the root folder, the data folder or a folder that holds it, a system folder
// or anything below one (/bin, /boot, /dev, /etc, /lib*, /proc, /root, /run, /sbin, /sys, /usr,
// /var; a folder inside the data folder excepted), and the shared folders /home, /media, /mnt,
// /opt, /srv and /tmp themselves. Judged by the path as written and by the folder it resolves
// to. Such a `download_location` is refused as a setting, and the clean-up does not work there.
bool is_protected_download_location(const std::filesystem::path& path);

// Opens `path` as the download location for the agent's work, when it may be one: an absolute
// path, not protected (above), and a folder trusted for the agent's private work
// (platform::open_trusted_folder): it and every folder above it belong to the agent's account or
// root and no other account may write in them (a root-owned sticky folder such as /tmp may stand
// above it), with no link anywhere on the way. The agent makes, fills and deletes folders there
// and lets a console user into them, so a place another account could change would let that
// account lead those writes, reads, deletions and grants anywhere. Checked when the setting is
// set and every time the location is used. `missing` says whether missing folders at its end
// are made (private to the agent's account). Error: "Download location '<path>' cannot be used:
// <why>", such as "'/srv/dl' belongs to another account (user id 1000)". Blocks (a walk of
// metadata calls).
Result<platform::Folder> open_download_location(const std::filesystem::path& path,
                                                platform::MissingFolders missing);

}  // namespace quarn::db::settings_db
