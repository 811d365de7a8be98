#pragma once

// The executable's entry: builds the runtime and runs `async_main` on the main thread.

#include <string>

#include "core/runtime.h"
#include "model/version.h"

namespace quarn::app {

inline constexpr const char* kProgramName = "quarn";

// "quarn@5.11.9", formatted once.
const std::string& release_name();

// Reads the command line and takes one of four roads: version, settings command, service,
// console. Ends the process itself on exit codes 1 and 2.
core::Task<void> async_main();

// Runs the Windows service (a systemd notify service here); returns when it has stopped and ends
// the process as a fatal error when the dispatcher cannot be started.
void start_windows_service();

// The process entry: returns the exit code.
int agent_main(int argc, char** argv);

}  // namespace quarn::app
