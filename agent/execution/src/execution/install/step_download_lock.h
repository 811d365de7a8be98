#pragma once

// The download lock of one step of one task, shared by every copy of that task in the process.
//
// A task can exist twice at once: the copy in the tasks cache that the runner executes (or a
// body the runner fetched again from the backend) and the copy a background downloader holds.
// Keyed by task and step id, both copies take the same lock, so no two of them ever write the
// same asset file at once and the digest checked is always that of the file on disk.

#include <memory>
#include <string_view>

#include "core/sync.h"

namespace quarn::execution::install {

// The lock for (`task_id`, `step_id`): the same lock for as long as anyone holds it, a fresh one
// once every holder let it go. Safe from any thread.
std::shared_ptr<core::AsyncMutex> step_download_lock(std::string_view task_id,
                                                     std::string_view step_id);

}  // namespace quarn::execution::install
