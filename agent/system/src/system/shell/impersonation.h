#pragma once

// Programs run as the person logged on at the console: the console user is found, given read and
// execute on a folder, and the command line runs with their identity and environment.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/folder_handle.h"
#include "system/shell/console_user.h"
#include "system/shell/powershell.h"

namespace quarn::system::shell {

// Runs `command_line` as the user of the first active console session, after letting that user
// read and execute `folder` (the entry stays). The program starts with the user's identity and
// environment in a session of its own, its standard input empty. The whole run, reading the
// outputs included, ends after `wait_ms`: a process still running then gives exit code 259 and
// is left running. It is never killed, not even when the caller stops waiting: a dropped run
// leaves it to finish, its outputs read and thrown away. Both outputs are read at once and
// each is decoded whole; the exit-code rule of `Output` applies. Errors, in the order checked:
// "No active user detected on device ({})" (around "No active sessions" or the session
// manager's failure); "Failed to create ACL from path: {}" (the error number of the read);
// "Failed to authorize user. Error code: {}" (after the ERROR line "ALC allow error: {}. Path:
// {}"); "invalid nul value found at position {}"; "CreateEnvironmentBlock: {}"; then
// "CreatePipe stdout: {}", "CreatePipe stderr: {}", "CreateProcessAsUserW: {}" (the program
// not found, not startable, or the identity refused) and "GetExitCodeProcess: {}" (the wait
// failed) around the process runner's error. Finding the user and the grant run on the blocking
// pool.
core::Task<core::Result<shell::Output>> run_as_active_user(std::string command_line,
                                                           std::filesystem::path folder,
                                                           std::uint32_t wait_ms);

// The same with the folder held open by the caller (a step folder): the grant goes to that very
// folder, whatever its path leads to by now; its path names it in the log line. `own_above` are
// the agent's own folders it lies in, which the grant may open for the user to pass through
// (shell::grant_folder_access). A grant refused for what it would let in fails with "Failed to
// authorize user: {}" and the refusal, after the ERROR line "ALC allow error: {}. Path: {}".
// Of each output the run keeps the last bytes `limits` says, the rest read, counted in `Output`
// and not held, so what the user's program prints costs the agent no more than the limits.
core::Task<core::Result<shell::Output>> run_as_active_user(std::string command_line,
                                                           platform::HeldFolder folder,
                                                           std::vector<OwnFolder> own_above,
                                                           std::uint32_t wait_ms,
                                                           shell::OutputLimits limits);

}  // namespace quarn::system::shell
