#pragma once

// A small btrfs volume mounted `noacl` on a fresh temporary folder for one test: a file system
// that keeps no POSIX access lists (as ZFS with acltype=off, NFSv4 and most FUSE file systems),
// on a sparse image file in the test's folder, unmounted (lazily; the loop device goes with it)
// and removed at the end. Needs root, mkfs.btrfs (Debian package btrfs-progs) and loop devices;
// a test skips itself when `mounted()` is false and says why (`why_not()`).

#include <filesystem>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

class NoAclVolume {
 public:
  NoAclVolume();
  ~NoAclVolume();
  NoAclVolume(const NoAclVolume&) = delete;
  NoAclVolume& operator=(const NoAclVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // The volume's root: root's, 0755.
  const std::filesystem::path& path() const { return root_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quarn::testing
