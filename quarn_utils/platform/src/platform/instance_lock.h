#pragma once

// One agent per data folder. A running agent holds the claim on its data folder until it ends; a
// second agent started on the same folder cannot take it, and so knows that another instance
// runs there.
//
// Linux stand-in for the Windows count of running agent processes: an exclusive `flock` on the
// data folder itself, held through a descriptor of the folder. Nothing beside it stands for the
// claim, so nothing can be removed or replaced to let a second agent in (a lock file in the
// folder could be deleted under the running agent, and the next one would lock a new file). The
// system drops the lock when the process ends, however it ends (a crash or SIGKILL included), and
// the descriptor is not inherited by the programs the agent starts, so an installer that
// outlives the agent holds nothing.

#include <filesystem>

#include "core/error.h"
#include "platform/private_files.h"

namespace quarn::platform {

// The held claim; dropping it releases the folder.
class InstanceLock {
 public:
  explicit InstanceLock(PrivateFile folder) : folder_(std::move(folder)) {}

 private:
  PrivateFile folder_;  // the open folder
};

struct InstanceLockError {
  // True when another process (or another claim of this one) holds the lock; false when the
  // folder could not be opened or locked, as `error` says.
  bool held_elsewhere = false;
  core::Error error;
};

// Claims the data folder `folder` without waiting. It must exist (`make_private_folder`) and be
// a real folder of the agent's account, not a link. Does not block beyond the file-system calls.
core::Result<InstanceLock, InstanceLockError> lock_instance(const std::filesystem::path& folder);

}  // namespace quarn::platform
