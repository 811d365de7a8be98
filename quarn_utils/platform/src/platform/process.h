#pragma once

// Child processes with redirected standard streams: start a program by name with an argument
// vector (no shell in between), feed its standard input, collect its standard output and
// standard error and wait for it to end, all without blocking a runtime worker.
//
// Linux stand-in for CreateProcessW with pipes: the program is searched on PATH
// (posix_spawnp), the child starts in a process group of its own, inherits the agent's working
// folder and environment, and its end is awaited through a pidfd. Windows exit codes are 32-bit;
// a Linux exit status carries only 0 to 255, and a child ended by signal N reports 128 + N (the
// shell's convention), so a killed child never looks like a success.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/os_error.h"

namespace quarn::platform {

struct ProcessSpec {
  // A name without a slash is searched on PATH; with a slash it is used as given.
  std::string program;
  std::vector<std::string> args;
  // Written to the child's standard input, which is then closed. Absent: the child's standard
  // input is empty (the null device).
  std::optional<std::string> stdin_bytes;
  // When the run is dropped before the child ended (cancelled, lost a race, its job ended),
  // the child's process group is killed at once. Otherwise the child is left to finish on its
  // own (and is reaped in the background, so it never lingers as a zombie).
  bool kill_on_drop = true;
};

// What a finished child left behind.
struct ProcessOutput {
  // The exit code as the platform reports it (a Windows DWORD; on Linux the exit status, or
  // 128 + N for a child ended by signal N).
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts the child, writes its standard input while draining both outputs (so a child that
// fills an output pipe before reading all its input cannot stall the run), and completes once
// the child has ended and both outputs have reached their ends. Errors: the start failure
// ("No such file or directory (2)" for a program not on PATH), or the failing write, read or
// wait. Honours cancellation: the pending waits end at once and, with `kill_on_drop`, the child
// is killed; the same happens when the coroutine is destroyed unfinished.
rt::Task<Result<ProcessOutput>> run_process(ProcessSpec spec);

// What `run_process` hands a run to: the platform's own runner unless another was installed.
// Tests install a fake (tests/support/fake_process_runner.h) to check the logic around a run
// (outputs, exit codes, time limits, the results built from them) without starting processes.
using ProcessRunner = std::function<rt::Task<Result<ProcessOutput>>(ProcessSpec)>;

// Installs `runner` for the runs that start from now on (empty: the platform's own again) and
// gives the one it replaces.
ProcessRunner replace_process_runner(ProcessRunner runner);

// The platform's own runner, as `run_process` describes it.
rt::Task<Result<ProcessOutput>> run_os_process(ProcessSpec spec);

}  // namespace quarn::platform
