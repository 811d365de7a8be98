#pragma once

// Child processes with redirected standard streams: start a program by name with an argument
// vector, or by a whole Windows command line (no shell in between either way), feed its standard
// input, collect its standard output and standard error and wait for it to end, all without
// blocking a runtime worker. The one way the agent starts a process: PowerShell, the Windows
// installer, the restart request and the runs as the console user all come here.
//
// Linux stand-in for CreateProcessW / CreateProcessAsUserW with pipes: the program is searched
// on the agent's PATH, the child starts in a process group of its own (or a session of its
// own), inherits the agent's working folder and, unless it runs as another user, the agent's
// environment, and of the agent's open descriptors only its three standard streams (so a child
// that outlives the agent holds none of its connections); its end is awaited through a pidfd.
// Windows exit codes are 32-bit; a Linux exit status carries only 0 to 255, and a child ended by
// signal N reports 128 + N (the shell's convention), so a killed child never looks like a success.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/os_error.h"

namespace quarn::platform {

// Who a child runs as, when not as the agent, with the environment it gets (nothing of the
// agent's): a user's primary token and environment block on Windows. Opaque here: the
// platform's file of the console user makes it (the console user's identity), and a run given
// it runs as that identity (`ProcessSpec::identity`). Copies share one identity.
class ProcessIdentity {
 public:
  // What the platform keeps of an identity; defined by the platform's own header
  // (platform/process_linux.h).
  struct Impl;

  explicit ProcessIdentity(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// No bound on what a run keeps of an output.
inline constexpr std::size_t kWholeOutput = std::numeric_limits<std::size_t>::max();

struct ProcessSpec {
  // A name without a slash is searched on the agent's PATH; with a slash it is used as given.
  std::string program;
  std::vector<std::string> args;
  // Written to the child's standard input, which is then closed. Absent: the child's standard
  // input is empty (the null device).
  std::optional<std::string> stdin_bytes;
  // When the run is dropped before the child ended (cancelled, lost a race, its job ended),
  // the child's process group is killed at once. Otherwise the child is left to finish on its
  // own: what it still writes is read and thrown away (so it neither blocks on a full pipe nor
  // dies writing to a closed one), and it is reaped when it ends, so it never lingers as a
  // zombie.
  bool kill_on_drop = true;
  // Absent: the agent's own identity and environment.
  std::optional<ProcessIdentity> identity{};
  // Instead of `program` and `args`: the whole command line, as a Windows program receives it
  // (the program first, then its arguments, quoted by the Windows rules). It reaches the system
  // as it is; the program and its arguments are read out of it as the program itself reads them.
  std::optional<std::string> command_line{};
  // A session of its own instead of a process group: signals meant for the agent's terminal
  // or group never reach the child.
  bool new_session = false;
  // The run completes at the latest this long after the start, with what was read so far: a
  // child still running then is left running, whatever `kill_on_drop` says, and its outputs
  // are drained as for a dropped run (`ProcessOutput::still_running`). Absent: no limit.
  std::optional<std::chrono::milliseconds> give_up_after{};
  // How many bytes of each output the run keeps: the last ones. Whatever comes before them is
  // read all the same (the child never stalls) and counted in `ProcessOutput`, but not held, so
  // a child that prints gigabytes costs no more memory than the bound.
  std::size_t stdout_limit = kWholeOutput;
  std::size_t stderr_limit = kWholeOutput;
};

// What a finished child left behind.
struct ProcessOutput {
  // The exit code as the platform reports it (a Windows DWORD; on Linux the exit status, or
  // 128 + N for a child ended by signal N). Meaningless while `still_running`.
  std::uint32_t exit_code = 0;
  // The last `stdout_limit` / `stderr_limit` bytes of each output (everything when unbounded).
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Bytes of each output read and not kept: they came before the kept ones.
  std::uint64_t stdout_dropped = 0;
  std::uint64_t stderr_dropped = 0;
  // The run gave up at `give_up_after` while the child still ran.
  bool still_running = false;
};

// A failed run: the system's error text, and where the run failed.
class ProcessError : public core::Error {
 public:
  enum class Stage {
    StdoutPipe,  // the pipe of the child's standard output could not be made
    StderrPipe,  // the same for standard error
    Start,       // the child did not start (not found, not executable, identity refused)
    Run,         // feeding, reading or waiting for the started child failed, or was cancelled
  };

  ProcessError(core::Error error, Stage stage = Stage::Run)
      : core::Error(std::move(error)), stage_(stage) {}
  ProcessError(std::string message, Stage stage = Stage::Run)
      : core::Error(std::move(message)), stage_(stage) {}

  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

using ProcessResult = core::Result<ProcessOutput, ProcessError>;

// Starts the child, writes its standard input while draining both outputs (so a child that
// fills an output pipe before reading all its input cannot stall the run), and completes once
// the child has ended and both outputs have reached their ends (or at `give_up_after`). Errors:
// the start failure ("No such file or directory (2)" for a program not on PATH), or the failing
// write, read or wait. Honours cancellation: the pending waits end at once and, with
// `kill_on_drop`, the child is killed; the same happens when the coroutine is destroyed
// unfinished.
core::Task<ProcessResult> run_process(ProcessSpec spec);

// What `run_process` hands a run to: the platform's own runner unless another was installed.
// Tests install a fake (tests/support/platform/fake_process_runner.h) to check the logic around a
// run (outputs, exit codes, time limits, identities, the results built from them) without starting
// processes.
using ProcessRunner = std::function<core::Task<ProcessResult>(ProcessSpec)>;

// Installs `runner` for the runs that start from now on (empty: the platform's own again) and
// gives the one it replaces.
ProcessRunner replace_process_runner(ProcessRunner runner);

// The platform's own runner, as `run_process` describes it.
core::Task<ProcessResult> run_os_process(ProcessSpec spec);

// Keeps the last `limit` bytes of everything appended to it and counts the bytes it let go: the
// store of one output of a run (the fake runner of the tests keeps its answers the same way).
class OutputTail {
 public:
  explicit OutputTail(std::size_t limit) : limit_(limit) {}

  void append(std::string_view bytes);
  std::uint64_t dropped() const { return dropped_; }
  // The kept bytes, oldest first; the tail is empty afterwards.
  std::string take();

 private:
  std::size_t limit_;
  std::string kept_;
  // Once `kept_` is full it is a ring: the oldest byte is at `start_`.
  std::size_t start_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace quarn::platform
