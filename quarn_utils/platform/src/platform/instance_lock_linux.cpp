#include <sys/file.h>

#include <cerrno>

#include "platform/instance_lock.h"
#include "platform/os_error.h"

namespace quarn::platform {

Result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& lock_file) {
  // Opened close-on-exec (as every private file): a child that inherited the descriptor would
  // keep the folder locked after the agent has ended.
  Result<PrivateFile> file = open_private_file(lock_file, PrivateOpen::Append);
  if (!file) return fail(InstanceLockError{false, std::move(file).error()});
  int rc = 0;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    const std::string what = "Unable to lock " + lock_file.string() + ": " + os_error_text(err);
    return fail(InstanceLockError{err == EWOULDBLOCK, Error(what)});
  }
  return InstanceLock(std::move(*file));
}

}  // namespace quarn::platform
