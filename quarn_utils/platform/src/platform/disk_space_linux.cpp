#include <sys/statvfs.h>

#include <cerrno>

#include "platform/disk_space.h"
#include "platform/os_error.h"

namespace quarn::platform {

Result<VolumeSpace> volume_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  // f_bavail, not f_bfree: blocks only root may use are not the agent's to count on when it
  // runs under another account.
  return VolumeSpace{static_cast<std::uint64_t>(st.f_blocks) * block,
                     static_cast<std::uint64_t>(st.f_bavail) * block};
}

}  // namespace quarn::platform
