/*
 * Claims the data folder by opening it without following links, checking that the agent's account
 * owns it, and taking a non-blocking exclusive flock on that descriptor; the InstanceLock keeps
 * the descriptor and so the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/instance_lock.h"
#include "platform/os_error.h"

namespace quarn::platform {

core::Result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& folder) {
  auto refused = [&](const std::string& why) {
    return InstanceLockError{false, core::Error("Unable to lock " + folder.string() + ": " + why)};
  };
  // Close-on-exec: a child that inherited the descriptor would keep the folder locked after the
  // agent has ended.
  PrivateFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) {
    const int err = errno;
    // ELOOP comes from a link, ENOTDIR from a non-folder.
    if (err == ELOOP || err == ENOTDIR) return core::fail(refused("not a folder (a link?)"));
    return core::fail(refused(os_error_text(err)));
  }
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return core::fail(refused(os_error_text(errno)));
  if (st.st_uid != ::geteuid()) return core::fail(refused("owned by another account"));
  int rc = 0;
  // A signal interrupting flock is retried; LOCK_NB stops it from waiting.
  do {
    rc = ::flock(dir.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // Only EWOULDBLOCK means another holder; any other error is a plain refusal.
    return core::fail(InstanceLockError{err == EWOULDBLOCK, refused(os_error_text(err)).error});
  }
  return InstanceLock(std::move(dir));
}

}  // namespace quarn::platform
