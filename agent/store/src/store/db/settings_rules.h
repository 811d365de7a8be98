#pragma once

// The rules a setting from outside must meet (the backend's settings message, the command line):
// the checks that the settings table (store/db/settings_table.h) gives each settable key, and the
// download location's rule. Each check gets the key and the value as given and refuses with
// "Invalid <key>, expects <what>, got: <value>" (the texts name what the check expects). Refusal
// texts never carry more than the refused value itself (and, for the command line's download
// location, the reason), shown as core::shown_escaped shows it (control characters and bytes that
// are not UTF-8 escaped), so that a refused value can forge no line of the log or of the terminal
// it is written to.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/folder_handle.h"
#include "platform/owned_folders.h"
#include "store/db/settings_values.h"

namespace quarn::store::db::settings_db {

// A check of a value from outside: the key and the value as given in, a refusal out.
using Check = core::Status (*)(std::string_view key, std::string_view value);

// "Invalid <name>, expects <expects>, got: <value>", the value shown escaped.
core::Status refuse(std::string_view name, std::string_view expects, std::string_view value);

// "an integer" for `low` 0, else "an int in the range <low>..=<high>".
std::string unsigned_expects(std::uint64_t low, std::uint64_t high);

// An unsigned number of the width of T, at least `Low`.
template <class T, T Low>
core::Status check_unsigned(std::string_view key, std::string_view value) {
  auto n = parse_unsigned<T>(value);
  if (!n || *n < Low) {
    return refuse(key, unsigned_expects(Low, std::numeric_limits<T>::max()), value);
  }
  return {};
}

// A JSON duration ("a Duration").
core::Status check_duration(std::string_view key, std::string_view value);
// A level name ("one of 'Off, Error, Warn, Info, Debug, Trace'").
core::Status check_log_level(std::string_view key, std::string_view value);
// A logger kind ("one of 'Terminal, File, WinEventViewer'").
core::Status check_log_provider(std::string_view key, std::string_view value);
// A URL the agent can use for the key: it parses ("Invalid url, expects a valid url, got: ")
// and its scheme is one the connection made from it speaks: http or https ("an http or https
// URL"), ws or wss ("a ws or wss URL").
core::Status check_http_url(std::string_view key, std::string_view value);
core::Status check_ws_url(std::string_view key, std::string_view value);
// A connection configuration the JSON reader takes ("Could not parse new_connection_config: " +
// the reader's error).
core::Status check_connection_config(std::string_view key, std::string_view value);
// A download location on this platform: an absolute path of a folder that exists now and that
// `open_download_location` takes ("Invalid download location, expects absolute path, got: "),
// one text whatever the reason.
core::Status check_download_location(std::string_view key, std::string_view value);
// The same check, its refusal with the reason as its cause, shown escaped, for the operator who
// named the folder (the command line): display() is "Invalid download location, expects absolute
// path, got: /srv/dl: '/srv' may be written by other accounts (mode 0775)"; the reason is
// "it is not an absolute path", "it is the data folder, holds it or is a system folder" or the
// trust rule's text (platform::open_trusted_folder), "'/srv/dl': No such file or directory (2)"
// for a folder that does not exist among them.
core::Status check_download_location_saying_why(std::string_view key, std::string_view value);
// Any value.
core::Status accept_any(std::string_view key, std::string_view value);
// A text that goes into a URL as one path segment of its own (Url::append_path_segment): not "."
// or ".." ("a text other than '.' and '..'"), which would name the folder itself or the one above
// it instead of an entry in it. Any other text, dots and percent signs included, stays one entry.
core::Status check_path_segment(std::string_view key, std::string_view value);

// UTF-8 text without control characters, C1 ones included (core::holds_control_character; "a
// text without control characters", the value shown escaped), then `Then`: for a value that goes
// into a request header, a URL or a path, where a line break would end the header and start one
// of the sender's choosing, and that is shown back as it is (set-setting, get-all-settings).
core::Status check_plain_text(std::string_view key, std::string_view value);
template <Check Then>
core::Status plain_text(std::string_view key, std::string_view value) {
  if (core::Status st = check_plain_text(key, value); !st) return st;
  return Then(key, value);
}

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
core::Result<platform::Folder> open_download_location(const std::filesystem::path& path,
                                                      platform::MissingFolders missing);

}  // namespace quarn::store::db::settings_db
