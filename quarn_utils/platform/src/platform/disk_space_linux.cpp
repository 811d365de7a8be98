#include <sys/statvfs.h>

#include <cerrno>

#include "platform/disk_space.h"
#include "platform/folder_handle.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace {

VolumeSpace space_of(const struct statvfs& st) {
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  // f_bavail, not f_bfree: blocks only root may use are not the agent's to count on when it
  // runs under another account.
  return VolumeSpace{static_cast<std::uint64_t>(st.f_blocks) * block,
                     static_cast<std::uint64_t>(st.f_bavail) * block};
}

}  // namespace

core::Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return core::fail(os_error_text(errno));
  return space_of(st);
}

core::Result<VolumeSpace> volume_space(const Folder& folder) {
  struct statvfs st {};
  if (::fstatvfs(static_cast<int>(folder.handle()), &st) != 0)
    return core::fail(os_error_text(errno));
  return space_of(st);
}

}  // namespace quarn::platform
