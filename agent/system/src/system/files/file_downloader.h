#pragma once

// The one routine for every download from a URL: package assets, the updater and agent
// installers. The body is written to disk and hashed as it arrives (never held whole in memory);
// the file is accepted only when its SHA-256 equals the expected digest, and a file already
// present with that digest is not transferred again.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "platform/folder_handle.h"

namespace quarn::system::files {

// Attempts per download when the HTTP client itself fails.
inline constexpr int kMaxAttempts = 3;
// Read buffer for hashing a file already on disk.
inline constexpr std::size_t kHashBufferSize = 5 * 1024 * 1024;

// Downloads `url` into `dir` joined with `file_name` (folder parts of the name become
// sub-folders of `dir`; an absolute name or one with ".." is refused) and checks the file's
// SHA-256 against `hash` (64 hexadecimal digits, either case). Gives the file's path. A file
// already there with the right digest is kept without a request. Transport failures (sending the
// request or receiving the body) are retried at once, three attempts in all, then "Download
// retries exhausted for <file_name>"; every other failure (empty hash, status outside 200-299,
// file errors, digest mismatch) ends the download with its own error. The body goes into a part
// file beside the final name, which takes that name only once its digest matched: a failed
// attempt leaves no file of its own behind. A body that would leave less free space on the disk
// than the agent keeps for its store and log (platform/disk_space.h), announced so or found so
// as it arrives, is stopped there: "'<file_name>': download stopped: not enough free space: ...",
// not retried. Every log line begins with the file name or
// `label`. The body is written and hashed on two threads of the download's own; the check of a
// file already there reads it on the calling worker.
core::Task<core::Result<std::filesystem::path>> download_asset(net::HttpClient client,
                                                               std::string url,
                                                               std::string file_name,
                                                               std::filesystem::path dir,
                                                               std::string hash, std::string label);

// Where a download lies: the folder that holds it, held open, the file's name in that folder, and
// its path (`dir`'s path joined with the file name) for messages and programs.
struct PlacedFile {
  std::shared_ptr<const platform::Folder> folder;
  std::string name;
  std::filesystem::path path;
};

// The same into a folder held open (a step folder): the folders of `file_name`, the file already
// there, the part file, its rename into place and the free-space check are all reached through
// `dir.folder` one part at a time, never through a link, so nothing renamed or replaced on
// `dir.path` meanwhile can lead the download elsewhere. Gives where the file lies.
core::Task<core::Result<PlacedFile>> download_asset_in(net::HttpClient client, std::string url,
                                                       std::string file_name,
                                                       platform::HeldFolder dir, std::string hash,
                                                       std::string label);

// True when the SHA-256 of the file at `path` equals `expected` (compared in upper case, nothing
// trimmed); an error when the file cannot be opened or read. Reads through a 5 MiB buffer.
// Blocks.
core::Result<bool> file_matches_hash(const std::filesystem::path& path, std::string_view expected);

}  // namespace quarn::system::files
