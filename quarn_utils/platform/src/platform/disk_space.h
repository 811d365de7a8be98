#pragma once

// Free space kept for the agent's own files. Content that comes from outside (a download, the
// entries of an archive) may be far larger than it claims, or endless; written until the disk
// refuses, it would leave the store and the log no room, and a task whose results cannot be
// stored never ends. Such writes go through a `SpaceBudget`, which refuses them before they eat
// into the space kept free on their volume.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>

#include "core/error.h"

namespace quarn::platform {

class Folder;

struct VolumeSpace {
  std::uint64_t size = 0;       // the whole file system
  std::uint64_t available = 0;  // what the agent's account may still write
};

// The file system that holds `path` (which must exist). Errors: the system's. Blocks (a short
// metadata call).
core::Result<VolumeSpace> volume_space(const std::filesystem::path& path);

// The file system that holds the open folder.
core::Result<VolumeSpace> volume_space(const Folder& folder);

// The free space outside content must leave on a volume of `volume_size` bytes: the larger of 1%
// of the volume and 64 MiB.
std::uint64_t kept_free_space(std::uint64_t volume_size);

// Counts the bytes one writer (one download, one extraction) puts on a volume, and refuses those
// that would leave less than `kept_free_space` free there. The volume is looked at again after
// every few megabytes written, and whenever the count nears what the last look allowed, so other
// writers' use of the volume is seen too. When the volume cannot be looked at, writes are let
// through (the write itself then reports a full disk). One thread at a time.
class SpaceBudget {
 public:
  using Query = std::function<core::Result<VolumeSpace>()>;

  // Looks at the volume of `where` (a folder that exists).
  explicit SpaceBudget(std::filesystem::path where);
  // Looks at the volume of the open folder, which must outlive the budget.
  explicit SpaceBudget(const Folder& where);
  // Looks at the volume through `query`.
  explicit SpaceBudget(Query query);

  // Counts `n` more bytes about to be written. Fails, counting nothing, with "not enough free
  // space: {n} more bytes would leave less than the {kept} bytes kept free for the agent's store
  // and log ({available} bytes free)".
  core::Status take(std::uint64_t n);

  // Whether `n` more bytes fit now, without counting them (the same error as `take`).
  core::Status check(std::uint64_t n);

 private:
  core::Status fits(std::uint64_t n);

  Query query_;
  std::uint64_t taken_ = 0;
  // `taken_` may grow up to this before the volume must be looked at again.
  std::uint64_t allowed_ = 0;
  std::uint64_t looked_at_ = 0;  // `taken_` at the last look
  bool looked_ = false;
};

}  // namespace quarn::platform
