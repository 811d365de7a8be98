#pragma once

// The replacement of a result whose delivery kept failing, beside the store it writes.

#include <cstdint>

#include "command/shared_command_structs.h"

namespace quarn::command {

// Replaces a stored result whose delivery kept failing (10 or more attempts), so the backend
// still learns that the task failed: a CommandResult becomes a new CommandResult with the error
// "Failed to notify"; an InstallResult a new InstallResult with the errors ["Failed to notify"]
// and pendingSync false; both are stored with the task marked Failed. A ProgressEvent is
// dropped. The old row `row_id` is deleted only once the replacement was stored (or when nothing
// replaces it), so a failing store never loses the result: the row stays for the next pass.
// Blocks on the store.
void record_failed_result(const TaskResult& result, std::uint64_t row_id);

}  // namespace quarn::command
