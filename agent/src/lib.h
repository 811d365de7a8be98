#pragma once

#include "core/runtime.h"

namespace quarn {

// Console mode: refuses to run beside another instance, starts the store and the logger, runs
// the agent start-up procedure and waits for Ctrl-C.
rt::Task<void> run_console();

}  // namespace quarn
