/*
 * Mounts a tmpfs of the given size over a fresh `TempDir` when running as root, records the reason
 * when it cannot, and unmounts it lazily on destruction.
 */
#include "support/small_tmpfs.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::testing {

SmallTmpfs::SmallTmpfs(const std::string& size) {
  if (::geteuid() != 0) {
    why_not_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string data = "size=" + size + ",mode=0700";
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, data.c_str()) == 0;
  if (!mounted_) why_not_ = std::string("could not mount a tmpfs: ") + std::strerror(errno);
}

SmallTmpfs::~SmallTmpfs() {
  // `MNT_DETACH` lets the unmount succeed while files are still open. `dir_` is removed
  // afterwards, when the members are destroyed.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::uint64_t SmallTmpfs::available() const {
  struct statvfs st {};
  if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
  // `f_bavail` is counted in `f_frsize` units; a failed `statvfs` reports 0.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace quarn::testing
