#pragma once

// ZIP extraction into a folder, safe against hostile archives.
//
// Entry names are reduced to plain parts beneath the destination: "/" and "\" both separate
// parts, a drive ("C:"), root or network-share prefix is dropped, "." parts are dropped and ".."
// removes the part before it. A name holding a NUL, or whose ".." parts climb out of the
// destination, fails with "invalid Zip archive: Invalid file path". Nothing is written through a
// link: a path part that is already a link fails the extraction, and a link entry is created only
// when its target stays inside the destination.
//
// Sizes are not taken on trust (zip bombs): a file entry that decodes to more than its headers
// declare is cut off there and fails the extraction, whatever its method; the written total is
// capped; and no entry may leave less free space on the destination's volume than the agent keeps
// for its store and log (platform/disk_space.h). A file entry that fails part-way is removed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "platform/folder_handle.h"

namespace quarn::platform::archive {

struct ZipLimits {
  // Largest total of decompressed bytes written; 0 means the default, 64 GiB. The free space kept
  // on the volume limits the total further.
  std::uint64_t max_total_bytes = 0;
};

// Unpacks `archive` into the archive's own folder (`fallback_folder` only when the path has no
// parent). Blocking: run it on the blocking pool.
//
// Reads every method libarchive reads (stored, deflate, bzip2, LZMA, XZ, Zstandard, PPMd) and
// Deflate64. Names stored without the UTF-8 flag are read in the DOS code page (437). Errors: the
// system's error when the archive cannot be opened; "invalid Zip archive: {reason}" for a damaged
// archive, a refused name or an entry larger than it declares ("'{name}' holds more than its
// declared {N} bytes"); "unsupported Zip archive: {reason}" for an entry that needs a password or
// an unknown method; "Zip archive expands past the limit of {N} bytes" when the written total would
// pass the limit; "cannot write '{name}': ..." for a write error, or when the entry does not fit
// beside the kept free space ("not enough free space: ..."). Entries written before a failure stay
// on disk; the archive itself is left in place.
core::Result<void> extract_zip(const std::filesystem::path& archive,
                               const std::filesystem::path& fallback_folder,
                               const ZipLimits& limits = {});

// The same for the archive `name` (one plain part, a plain file: a link there is not followed)
// in the open folder `folder`, which is the destination: the archive, and every folder and file
// made beneath it, are reached through `folder`, so renaming or replacing a folder on its path
// cannot move the extraction elsewhere.
core::Result<void> extract_zip(const platform::Folder& folder, const std::string& name,
                               const ZipLimits& limits = {});

}  // namespace quarn::platform::archive
