#pragma once

// One agent per data folder. A running agent holds the claim on its data folder until it ends; a
// second agent started on the same folder cannot take it, and so knows that another instance
// runs there.
//
// Linux stand-in for the Windows count of running agent processes: an exclusive `flock` on a lock
// file in the data folder. The system drops the lock when the process ends, however it ends (a
// crash or SIGKILL included), and the descriptor is not inherited by the programs the agent
// starts, so an installer that outlives the agent holds nothing.

#include <filesystem>

#include "core/error.h"
#include "platform/private_files.h"

namespace quarn::platform {

// The held claim; dropping it releases the folder.
class InstanceLock {
 public:
  explicit InstanceLock(PrivateFile file) : file_(std::move(file)) {}

 private:
  PrivateFile file_;
};

struct InstanceLockError {
  // True when another process (or another claim of this one) holds the lock; false when the
  // lock file could not be opened or locked, as `error` says.
  bool held_elsewhere = false;
  Error error;
};

// Claims `lock_file` without waiting: created (0600) when absent, in a folder that must exist
// (`make_private_folder`). An existing one must be a regular file of the agent's account, not a
// link. Does not block beyond the file-system calls.
Result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& lock_file);

}  // namespace quarn::platform
