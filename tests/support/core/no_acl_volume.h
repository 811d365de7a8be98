#pragma once

// A file system that keeps no POSIX access lists (as ZFS with acltype=off, NFSv4 and most FUSE
// file systems), mounted on a fresh temporary folder for one test and unmounted (lazily) and
// removed at the end. Two kinds:
// - Btrfs: a small btrfs volume mounted `noacl`, on a sparse image file in the test's folder
//   (mkfs.btrfs from btrfs-progs, and loop devices); it refuses to read a list as well as to write
//   one.
// - Fuse: a folder of the test's mirrored by bindfs with `-o xattr-none` (bindfs, and /dev/fuse);
//   it gives a list made from the mode when asked, and refuses only a list to keep.
// Both need root; a test skips itself when `mounted()` is false and says why (`why_not()`).

#include <filesystem>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

class NoAclVolume {
 public:
  enum class Kind { Btrfs, Fuse };

  explicit NoAclVolume(Kind kind = Kind::Btrfs);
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
